"""Runs README's runnable blocks as a new user would paste them.

A fenced block after a line `<!-- runnable -->` is a shell block, run in the
order of the README, all in one shell (so what one block exports, the next
has); after `<!-- runnable: NAME -->` the block is the file NAME, written
before the shell blocks that follow it run. They run in a fresh folder that
holds song.mid (examples/demo.mid) and songs/ (two songs), with the build
installed into a fresh prefix: $prefix, with $prefix/bin on PATH. Blocks that
need the Python module or the GStreamer plugin are skipped, saying so, when the
build has none.

Also checks that the sentence on RAY's channel numbering reads the same in
README, --help and the man page.

Usage: readme_test.py BUILD_DIR SOURCE_DIR"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

RAY_CHANNELS = "channel N is the track the console prints as Track(N-1)"


def blocks(readme):
    """(line, name or None, language, text) of every runnable block."""
    found = []
    lines = readme.split("\n")
    for i, line in enumerate(lines):
        marker = re.fullmatch(r"<!-- runnable(?:: (\S+))? -->", line.strip())
        if not marker:
            continue
        fence = re.fullmatch(r"```(\w+)", lines[i + 1].strip())
        assert fence, f"README line {i + 2}: a runnable marker without a fenced block after it"
        end = lines.index("```", i + 2)
        found.append((i + 2, marker.group(1), fence.group(1), "\n".join(lines[i + 2:end]) + "\n"))
    return found


def main():
    build, source = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    readme = (source / "README.md").read_text()
    failures = []

    help_text = subprocess.run([str(build / "melkora"), "--help"], capture_output=True, text=True).stdout
    man = (source / "doc/melkora.1.in").read_text().replace("\\-", "-")
    for name, text in (("README", readme), ("--help", help_text), ("the man page", man)):
        if RAY_CHANNELS not in " ".join(text.split()):
            failures.append(f"{name} does not say: {RAY_CHANNELS}")

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        prefix = scratch / "prefix"
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        work = scratch / "work"
        (work / "songs").mkdir(parents=True)
        shutil.copy(source / "examples/demo.mid", work / "song.mid")
        shutil.copy(source / "examples/demo.mid", work / "songs/demo.mid")
        shutil.copy(source / "tests/fixtures/fm_song.mid", work / "songs/fm_song.mid")
        has_module = any(prefix.rglob("melkora*.so")) and any(prefix.rglob("melkora.pyi"))
        has_plugin = any(prefix.rglob("libgstmelkora.so")) and shutil.which("gst-launch-1.0") is not None

        script = ["set -euo pipefail"]
        for line, name, language, text in blocks(readme):
            if name is not None:
                (work / name).write_text(text)
                continue
            assert language == "sh", f"README line {line}: a runnable block without a file name must be sh"
            if "python3" in text and not has_module:
                print(f"README line {line}: skipped: the build has no Python module")
                continue
            if "gst-" in text and not has_plugin:
                print(f"README line {line}: skipped: the build has no GStreamer plugin or gst-launch-1.0 is missing")
                continue
            script.append(f"echo '== README line {line}' >&2")
            script.append(text)
        env = dict(os.environ, prefix=str(prefix), PATH=f"{prefix}/bin:{os.environ['PATH']}")
        # GStreamer's registry of this run's own, not the user's cache.
        env["GST_REGISTRY"] = str(scratch / "gst-registry.bin")
        env.pop("GST_PLUGIN_PATH", None)
        env.pop("PYTHONPATH", None)
        env.pop("PKG_CONFIG_PATH", None)
        env.pop("LD_LIBRARY_PATH", None)
        run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work, env=env, capture_output=True, text=True)
        sys.stdout.write(run.stdout[-4000:])
        if run.returncode != 0:
            failures.append(f"the runnable blocks stopped with status {run.returncode}:\n{run.stderr[-4000:]}")
        if not blocks(readme):
            failures.append("README marks no block runnable")

    for failure in failures:
        print("FAIL:", failure)
    print("README: every runnable block ran" if not failures else "README: failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
