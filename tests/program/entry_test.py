"""The program entry in live mode: the banner comes first.

Called as: entry_test.py PATH_TO_pelloquin CONFORMANCE_DIR
Live playback runs for the length of the tune, so each run is ended as soon as the banner
has arrived (or the program has ended on its own).
"""
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
from program_texts import BANNER  # noqa: E402

PROGRAM = None
BANNER_WAIT_SECONDS = 60


def first_output(arguments, directory):
    """Standard output of a run up to the length of the banner, then the run is ended."""
    process = subprocess.Popen([PROGRAM, *arguments], cwd=directory, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    wanted = len(BANNER.encode())
    data = b""
    deadline = time.monotonic() + BANNER_WAIT_SECONDS
    try:
        while len(data) < wanted:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
                break
            chunk = os.read(process.stdout.fileno(), wanted - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
    return data.decode(errors="replace")


class LiveMode(unittest.TestCase):
    def test_banner_comes_first(self):
        # No argument, and a first argument that is not the keyword, both mean live playback.
        for arguments in ([], ["--wav"], ["play", "-wav"]):
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as directory:
                self.assertEqual(first_output(arguments, directory), BANNER)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
