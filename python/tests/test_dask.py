"""README's Dask example on a local cluster of thread workers (its set-up
within a machine: renders on the default threads, from the process's one
thread budget) and of two worker processes (across machines: Songs pickled
back): the songs rendered there, written beside each song or returned, must
be the command line's files. Exits with 77 (skipped) when dask.distributed cannot be imported.

Run by ctest with PYTHONPATH at the built module (the workers inherit it),
MELKORA_BINARY the command line and MELKORA_SOURCE_DIR the source tree."""

import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import melkora


def write_beside(song, path):
    """Writes a Song that a worker rendered next to its song, as SONG.wav."""
    song.write(f"{path}.wav")
    return f"{path}.wav"


class DaskTest(unittest.TestCase):
    def test_collection_on_thread_workers(self):
        self.check_collection(lambda: LocalCluster(processes=False, n_workers=1, threads_per_worker=4,
                                                   dashboard_address=None), {})

    def test_collection_on_two_worker_processes(self):
        self.check_collection(lambda: LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                                   host="127.0.0.1", dashboard_address=None), {"threads": 1})

    def check_collection(self, make_cluster, threads):
        source = pathlib.Path(os.environ["MELKORA_SOURCE_DIR"])
        songs = [source / "examples/demo.mid", source / "examples/demo.ray", source / "tests/fixtures/fm_song.mid",
                 source / "tests/fixtures/nes_song.mid"]
        songs += [pathlib.Path(p) for p in sorted(glob.glob("/usr/share/games/openttd/baseset/openmsx/*.mid"))[:2]]
        with tempfile.TemporaryDirectory() as scratch:
            paths = []
            for song in songs:
                paths.append(pathlib.Path(scratch, song.name))
                shutil.copyfile(song, paths[-1])
            missing = os.path.join(scratch, "missing.mid")

            with make_cluster() as cluster, Client(cluster) as client:
                # The README's example: the Songs stay on the workers, which write them ...
                futures = client.map(melkora.render, paths, **threads)
                written = client.gather(client.map(write_beside, futures, paths))
                # ... or come back to the client.
                returned = client.gather(futures)
                failed = client.submit(melkora.render, missing, **threads)
                with self.assertRaises(melkora.Error) as caught:
                    failed.result()
                self.assertEqual(caught.exception.status, melkora.ERROR_SONG_REFUSED)

            for path, wav, song in zip(paths, written, returned):
                with self.subTest(song=path.name):
                    expected = os.path.join(scratch, "program.wav")
                    subprocess.run([os.environ["MELKORA_BINARY"], "--no-preview", "-q", "-o", expected, path],
                                   check=True, stdout=subprocess.DEVNULL)
                    with open(expected, "rb") as f:
                        data = f.read()
                    self.assertEqual(wav, f"{path}.wav")
                    with open(wav, "rb") as f:
                        self.assertEqual(f.read(), data)
                    self.assertEqual(bytes(song.samples), data[44:])


if __name__ == "__main__":
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as e:
        print(f"skipped: dask.distributed cannot be imported ({e})")
        sys.exit(77)
    unittest.main(verbosity=2)
