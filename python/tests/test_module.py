"""The Python module against the command line: the same songs and settings must
give the samples and files the command line writes.

Run by ctest with PYTHONPATH at the built module, MELKORA_BINARY the command
line and MELKORA_SOURCE_DIR the source tree."""

import glob
import os
import pathlib
import pickle
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import melkora

BINARY = os.environ["MELKORA_BINARY"]
SOURCE = pathlib.Path(os.environ["MELKORA_SOURCE_DIR"])
SONGS = [SOURCE / "examples/demo.mid", SOURCE / "examples/demo.ray",
         SOURCE / "tests/fixtures/fm_song.mid", SOURCE / "tests/fixtures/nes_song.mid"]
# Two General MIDI songs of Debian's openttd-openmsx, where it is installed.
SONGS += [pathlib.Path(p) for p in sorted(glob.glob("/usr/share/games/openttd/baseset/openmsx/*.mid"))[:2]]

scratch = tempfile.TemporaryDirectory()
_program_files = {}


def program_file(song, args=(), suffix=".wav"):
    """The file the command line writes for `song` with `args` (made once)."""
    key = (str(song), tuple(args), suffix)
    if key not in _program_files:
        out = os.path.join(scratch.name, f"program{len(_program_files)}{suffix}")
        subprocess.run([BINARY, "--no-preview", "-q", "-o", out, *args, str(song)], check=True,
                       stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            _program_files[key] = f.read()
    return _program_files[key]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class RenderTest(unittest.TestCase):
    def check_song(self, song, data):
        """`song` holds the samples of the WAV `data`, at the rate of its header."""
        self.assertEqual(bytes(song.samples), data[44:])
        self.assertEqual(song.frames, (len(data) - 44) // 4)
        self.assertEqual(song.rate, int.from_bytes(data[24:28], "little"))

    def test_the_command_lines_samples(self):
        # Python values for the named settings, and what the command line is given for them.
        everything = (dict(force_nes=2, pulse_voices=4, noise_voices=0, triangle_channel="none", drum_channel=1,
                           tail=0.5, threads=1, fm_cache=False, quiet=True),
                      ["--force-nes", "2", "--pulse-voices", "4", "--noise-voices", "0", "--triangle-channel", "none",
                       "--drum-channel", "1", "--tail", "0.5", "-j", "1", "--no-fm-cache"])
        cases = [(song, dict(synth="fm", rate=22050), ["--synth", "fm", "--rate", "22050"]) for song in SONGS]
        cases += [(SONGS[0], *everything), (SONGS[3], *everything)]
        for song, settings, args in cases:
            with self.subTest(song=song.name, settings=settings):
                self.check_song(melkora.render(str(song), **settings), program_file(song, args))
        for song in SONGS:
            with self.subTest(song=song.name, given="bytes and os.PathLike"):
                self.check_song(melkora.render(song.read_bytes()), program_file(song))
                self.check_song(melkora.render(song, rate="11025"), program_file(song, ["--rate", "11025"]))

    def test_console(self):
        song = SONGS[0]
        loud = melkora.render(song, rate=8000)
        quiet = melkora.render(song, rate=8000, quiet=True)
        english = melkora.render(song, rate=8000, messages="en")
        self.assertTrue(loud.console.startswith(str(song)))
        self.assertGreater(loud.console.count("\r"), 10)
        # Quiet: only warnings and errors, so nothing for a song that renders.
        self.assertEqual(quiet.console, "")
        self.assertEqual(english.console.count("\n"), loud.console.count("\n"))
        self.assertIn("Conversion done. Samples=", english.console)

    def test_every_setting_is_documented(self):
        # Every name the library takes is in the docstrings of render and stream, and typed in the stub.
        import ast
        self.assertIn("tail", melkora.SETTINGS)
        stub = {node.name: node for node in ast.parse((SOURCE / "python/melkora.pyi").read_text()).body
                if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
        typed = {n.target.id: ast.unparse(n.annotation) for n in stub["_Settings"].body if isinstance(n, ast.AnnAssign)}
        self.assertEqual(typed["tail"], "Union[float, Literal['auto']]")
        for function in (melkora.render, melkora.stream):
            self.assertEqual(ast.unparse(stub[function.__name__].args.kwarg.annotation), "Unpack[_Settings]")
            for name in melkora.SETTINGS:
                with self.subTest(function=function.__name__, setting=name):
                    self.assertRegex(function.__doc__, rf"\n\s+{name}\s")
                    self.assertIn(name, typed)

    def test_samples_are_a_view(self):
        song = melkora.render(SONGS[0], rate=8000)
        view = memoryview(song.samples)
        self.assertEqual((view.format, view.shape, view.strides, view.readonly),
                         ("h", (song.frames, 2), (4, 2), True))
        self.assertEqual(len(song.samples), song.frames)
        try:
            import numpy
        except ImportError:
            self.skipTest("numpy cannot be imported")
        a = numpy.asarray(song.samples)
        self.assertEqual((a.shape, a.dtype), ((song.frames, 2), numpy.int16))
        self.assertTrue(numpy.shares_memory(a, numpy.asarray(song.samples)))
        self.assertEqual(a.tobytes(), bytes(view))
        # The view keeps the song's memory alive.
        copy = a.copy()
        del song, view
        self.assertTrue(numpy.array_equal(a, copy))

    def test_write(self):
        song_path = SONGS[1]
        song = melkora.render(song_path)
        out = pathlib.Path(scratch.name)
        song.write(out / "song.wav")
        self.assertEqual(read(out / "song.wav"), program_file(song_path))
        song.write(str(out / "song.flac"))
        self.assertEqual(read(out / "song.flac"), program_file(song_path, suffix=".flac"))
        with self.assertRaises(melkora.Error) as caught:
            song.write(out / "missing" / "song.wav")
        self.assertEqual(caught.exception.status, melkora.ERROR_OUTPUT)
        self.assertIn("No such file or directory", str(caught.exception))

    def test_pickled_song_keeps_everything(self):
        song = melkora.render(SONGS[2], synth="fm")
        back = pickle.loads(pickle.dumps(song))
        self.assertEqual((back.rate, back.frames, back.console), (song.rate, song.frames, song.console))
        out = os.path.join(scratch.name, "pickled.wav")
        back.write(out)
        self.assertEqual(read(out), program_file(SONGS[2], ["--synth", "fm"]))

    def test_song_errors(self):
        missing = os.path.join(scratch.name, "no such song.mid")
        for song, reason in [(missing, "no such song.mid: cannot open the song: No such file or directory"),
                             (b"not a song", "neither a Standard MIDI File (MThd) nor a RAY file")]:
            with self.subTest(song=song), self.assertRaises(melkora.Error) as caught:
                melkora.render(song)
            self.assertEqual(caught.exception.status, melkora.ERROR_SONG_REFUSED)
            self.assertIn(reason, str(caught.exception))
            # It reaches another process whole (a Dask worker's failure does).
            back = pickle.loads(pickle.dumps(caught.exception))
            self.assertEqual((str(back), back.status), (str(caught.exception), melkora.ERROR_SONG_REFUSED))

    def test_setting_errors(self):
        cases = [(TypeError, dict(speed=2)), (TypeError, dict(force_nes_=2)), (TypeError, dict(rate=None)),
                 (TypeError, dict(rate=[22050])), (ValueError, dict(rate=0)), (ValueError, dict(synth="organ")),
                 (ValueError, dict(fm_cache="maybe")), (ValueError, dict(pulse_voices=300)),
                 (ValueError, dict(tail=-1.0)), (ValueError, dict(threads=True))]
        for error, settings in cases:
            with self.subTest(settings=settings), self.assertRaises(error):
                melkora.render(SONGS[0], **settings)
        with self.assertRaisesRegex(ValueError, "pulse_voices.*0-255.*'300'"):
            melkora.render(SONGS[0], pulse_voices=300)
        with self.assertRaises(TypeError):
            melkora.render(12)

    def test_four_threads_side_by_side(self):
        # Each thread renders its song and writes it into a FIFO, where the
        # write waits for its reader. The main thread reads them last to
        # first, which ends only if a thread waiting inside the library lets
        # the others run: the GIL is released there.
        songs = SONGS[:4]
        fifos = [os.path.join(scratch.name, f"fifo{i}.wav") for i in range(len(songs))]
        results = [None] * len(songs)

        def work(i):
            try:
                song = melkora.render(songs[i], synth="fm", rate=22050)
                song.write(fifos[i])
                results[i] = song
            except BaseException as e:
                results[i] = e
                # An empty FIFO, so that the reader does not wait forever.
                os.close(os.open(fifos[i], os.O_WRONLY))

        for fifo in fifos:
            os.mkfifo(fifo)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(songs))]
        for t in threads:
            t.start()
        written = {i: read(fifos[i]) for i in reversed(range(len(songs)))}
        for t in threads:
            t.join()
        for i, song in enumerate(songs):
            expected = program_file(song, ["--synth", "fm", "--rate", "22050"])
            self.assertIsInstance(results[i], melkora.Song, results[i])
            self.assertEqual(written[i], expected)
            self.check_song(results[i], expected)


# A long render to interrupt: some 3 s at threads=1, made by the repository's generator.
sys.path.insert(0, str(SOURCE / "tools"))
import gen_long_songs  # noqa: E402

LONG_SONG = gen_long_songs.write_all(os.path.join(scratch.name, "long"))["long_dense"]
STREAM_SONGS = [SONGS[0], SONGS[2], SONGS[1]]   # NES, FM, RAY


def samples_of(song, **settings):
    return bytes(melkora.render(song, **settings).samples)


class StreamTest(unittest.TestCase):
    def test_blocks_of_any_size_are_the_render(self):
        rng = random.Random(30)
        patterns = [[1], [127], [128], [4096], [rng.randrange(1, 9000) | 1 for _ in range(7)],
                    [rng.choice([1, 127, 128, 4096, 333, 2]) for _ in range(11)]]
        for song in STREAM_SONGS:
            for normalize in (True, False):
                whole = samples_of(song, normalize=normalize)
                for pattern in patterns:
                    with self.subTest(song=song.name, normalize=normalize, pattern=pattern[:3]):
                        s = melkora.stream(song, normalize=normalize)
                        self.assertEqual((s.frames, s.rate), (len(whole) // 4, 44100))
                        got, i = [], 0
                        # The small patterns read the first frames only; the big ones the whole song.
                        limit = len(whole) // 4 if max(pattern) >= 128 else 3000
                        while s.position < limit:
                            block = s.read(pattern[i % len(pattern)])
                            self.assertEqual(len(block), min(pattern[i % len(pattern)], len(whole) // 4 - s.position + len(block)))
                            got.append(bytes(block))
                            i += 1
                        self.assertEqual(b"".join(got), whole[:s.position * 4])
                with self.subTest(song=song.name, normalize=normalize, given="iteration"):
                    with melkora.stream(song.read_bytes(), normalize=normalize) as s:
                        self.assertEqual(b"".join(bytes(b) for b in s), whole)
                        self.assertEqual(len(s.read(10)), 0)
                    with self.assertRaisesRegex(ValueError, "closed"):
                        s.read(1)

    def test_seek_gives_the_frames_of_reading_from_the_start(self):
        rng = random.Random(31)
        for song in STREAM_SONGS[1:]:
            whole = samples_of(song, normalize=False)
            frames = len(whole) // 4
            s = melkora.stream(song, normalize=False)
            targets = [rng.randrange(frames) for _ in range(6)] + [0, frames - 1, frames - 5, 17]
            for frame in targets:
                with self.subTest(song=song.name, frame=frame):
                    s.seek(frame)
                    self.assertEqual(s.position, frame)
                    self.assertEqual(bytes(s.read(100)), whole[frame * 4:(frame + 100) * 4])
            s.seek(frames + 1000)
            self.assertEqual((s.position, len(s.read(5))), (frames, 0))

    def test_info_progress_and_errors(self):
        s = melkora.stream(SONGS[1])
        self.assertEqual(s.info["format"], "ray")
        self.assertEqual(s.info["ray"]["signature"], "RAy")
        calls = []
        s = melkora.stream(SONGS[0], progress=lambda done, total: calls.append((done, total)))
        s.read(1)
        self.assertTrue(calls and all(b <= total for (a, total), (b, _) in zip(calls, calls[1:])))
        self.assertEqual(calls[-1][0], calls[-1][1])
        song = melkora.render(SONGS[0], progress=lambda done, total: calls.append(done))
        self.assertGreater(len(calls), 2)

        def stop(done, total):
            raise ValueError("enough")
        for make in (lambda: melkora.render(SONGS[0], progress=stop), lambda: melkora.stream(SONGS[0], progress=stop).read(1)):
            with self.assertRaisesRegex(ValueError, "enough"):
                make()
        # A callback that uses its own stream is refused, not left waiting for itself.
        own = []
        s = melkora.stream(SONGS[0], progress=lambda done, total: own[0].position)
        own.append(s)
        with self.assertRaisesRegex(RuntimeError, "in use"):
            s.read(1)
        with self.assertRaises(melkora.Error) as caught:
            melkora.stream(os.path.join(scratch.name, "missing.mid"))
        self.assertEqual(caught.exception.status, melkora.ERROR_SONG_REFUSED)
        with self.assertRaisesRegex(TypeError, "stream\\(\\) got an unexpected setting 'speed'"):
            melkora.stream(SONGS[0], speed=2)
        with self.assertRaises(ValueError):
            melkora.stream(SONGS[0], rate=0)
        with self.assertRaises(TypeError):
            melkora.stream(SONGS[0], progress=3)
        self.assertIsInstance(song, melkora.Song)

    def test_ctrl_c_interrupts_within_100_ms(self):
        expected = samples_of(SONGS[0], rate=8000)
        for name, work in (("render", lambda: melkora.render(LONG_SONG, threads=1)),
                           ("stream", lambda: melkora.stream(LONG_SONG, threads=1).read(10))):
            with self.subTest(name):
                sent = []

                def interrupt():
                    sent.append(time.monotonic())
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                timer = threading.Timer(0.2, interrupt)
                start = time.monotonic()
                timer.start()
                try:
                    work()
                    self.fail(f"the {name} ended after {time.monotonic() - start:.2f} s without the interrupt")
                except KeyboardInterrupt:
                    caught = time.monotonic()
                timer.join()
                self.assertLess(caught - sent[0], 0.1)
                # Nothing is left behind: the next render is whole.
                self.assertEqual(samples_of(SONGS[0], rate=8000), expected)

    def test_two_streams_on_two_threads_at_once(self):
        streams = [melkora.stream(song, threads=1) for song in SONGS[:2]]
        got = [None, None]

        def work(i):
            got[i] = b"".join(bytes(block) for block in streams[i].blocks(1000))
        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(got, [samples_of(song, threads=1) for song in SONGS[:2]])

    def test_read_without_numpy_is_a_buffer(self):
        run = run_python("import sys\nsys.modules['numpy'] = None\n"
                         f"s = melkora.stream({str(SONGS[0])!r}, rate=8000)\n"
                         "b = s.read(5)\nprint(type(b).__name__, b.format, b.shape, b.tolist()[4], "
                         "len(s.read(10**9)), s.read(3).shape)")
        numpy_stream = melkora.stream(SONGS[0], rate=8000)
        first = numpy_stream.read(5)
        self.assertEqual(run.stdout, f"memoryview h (5, 2) {first[4].tolist()} {numpy_stream.frames - 5} (0, 2)\n", run.stderr)


def run_python(code, env=None):
    """`code` in a fresh interpreter with the module: a crash there is a status, not the end of this test."""
    return subprocess.run([sys.executable, "-c", "import melkora, pickle\n" + code], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})


class HostileUseTest(unittest.TestCase):
    def test_objects_python_never_initialised_raise(self):
        cases = ["melkora.Song.__new__(melkora.Song).frames",
                 "melkora.Song.__new__(melkora.Song).rate",
                 "melkora.Song.__new__(melkora.Song).console",
                 "melkora.Song.__new__(melkora.Song).samples",
                 "melkora.Song.__new__(melkora.Song).write('/nonexistent/x.wav')",
                 "pickle.dumps(melkora.Song.__new__(melkora.Song))",
                 "memoryview(melkora.Samples.__new__(melkora.Samples))",
                 "melkora.Stream.__new__(melkora.Stream)",
                 "melkora.Stream.read(object(), 1)",
                 "s = melkora.Song.__new__(melkora.Song)\ntry:\n    s.__setstate__(())\nexcept ValueError:\n    pass\ns.frames"]
        for code in cases:
            with self.subTest(code):
                run = run_python(code)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("TypeError", run.stderr)

    def test_nul_in_a_setting_is_refused(self):
        for settings in (dict(synth="fm\0nes"), {"synth\0x": "fm"}):
            with self.subTest(settings), self.assertRaises(ValueError):
                melkora.render(SONGS[0], **settings)

    @unittest.skipUnless(os.environ.get("MELKORA_FAULT_SHIM"), "needs MELKORA_FAULT_SHIM (tools/fault/fault_shim.c)")
    def test_failed_encoded_write_raises_and_keeps_the_old_file(self):
        for name in ("x.mp3", "x.opus", "x.ogg", "x.flac"):
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(b"old output")
                state = os.path.join(folder, "state")
                with open(state, "wb") as f:
                    f.write(bytes(256))
                # Every write fails, but only those of Song.write itself.
                run = run_python(f"import ctypes\nshim = ctypes.CDLL(None)\n"
                                 f"s = melkora.render({str(SONGS[0])!r}, rate=48000)\n"
                                 f"shim.melkora_fault_arm()\ntry:\n    s.write({path!r})\nexcept melkora.Error as e:\n"
                                 "    shim.melkora_fault_disarm()\n    print(e.status, e)\n    raise SystemExit(-e.status)\n",
                                 {"LD_PRELOAD": os.environ["MELKORA_FAULT_SHIM"], "MELKORA_FAULT_STATE": state,
                                  "MELKORA_FAULT_ARM": "call", "MELKORA_FAULT_CALL": "write",
                                  "MELKORA_FAULT_RANDOM": "1", "MELKORA_FAULT_SEED": "1"})
                self.assertEqual(-run.returncode, melkora.ERROR_OUTPUT, run.stdout + run.stderr)
                self.assertEqual(read(path), b"old output")
                self.assertEqual(sorted(os.listdir(folder)), ["state", name])


if __name__ == "__main__":
    unittest.main(verbosity=2)
