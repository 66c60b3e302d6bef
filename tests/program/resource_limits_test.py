"""Runs of the program, in both modes, with too little memory or too few threads: each
says in one line what ran out and exits with status 1, or does its work; none crashes.

Usage: resource_limits_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from audio_stand_ins import alsa_environment
from program_common import BANNER, DONE, WAV_NAME, WRITING, reference_digest, sha256_of

PROGRAM = None
CONFORMANCE_DIR = None

OUT_OF_MEMORY = b"pelloquin: out of memory\n"
OUT_OF_THREADS = re.compile(rb"pelloquin: out of threads: [A-Z][^\n]*\n")
# The user that runs with a thread limit when the tests run as root, whom it does not bind.
NOBODY = 65534
# Address-space limits from one the program cannot even load under, upwards: the first
# ones leave the render no memory (in live mode, where the render's thread starts before
# the render takes its memory, maybe no room for that thread's stack first), the next no
# room for the stacks of the render's helpers.
SMALLEST_ADDRESS_SPACE_KB = 60_000
ADDRESS_SPACE_STEP_KB = 4_000
LARGEST_ADDRESS_SPACE_KB = 400_000
# Coarser steps over the limits under which some of the threads, or some of their memory,
# can be had, and the work may be done.
WIDE_STEP_KB = 24_000


def limited_to_one_process():
    """For the child: a user whose processes and threads may not grow past the one that
    runs the program."""
    if os.getuid() == 0:
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


def never_loaded(result):
    """Whether a run ended before the program itself ran: the kernel found no room for its
    image (it kills the process with SIGSEGV, silently) or the loader none for a library."""
    if result.returncode == -signal.SIGSEGV:
        return result.stdout == b"" and result.stderr == b""
    return result.returncode == 127 and b"loading shared libraries" in result.stderr


def address_space(kilobytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kilobytes * 1024, kilobytes * 1024))
    return limit


class ResourceLimits(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-limits-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name
        os.chmod(self.dir, 0o777)  # for the run as nobody
        # A copy of the program beside it: the build folder may sit where nobody may not go
        # (a clone in root's home, 0700).
        self.program = os.path.join(self.dir, "pelloquin")
        shutil.copy2(PROGRAM, self.program)
        self.env = alsa_environment(self.dir, "type null")

    def run_program(self, args, limit):
        return subprocess.run([self.program, *args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                              cwd=self.dir, preexec_fn=limit, timeout=300)

    def test_without_threads_live_playback_says_so(self):
        result = self.run_program([], limited_to_one_process)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, OUT_OF_THREADS)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(result.stdout, BANNER)

    def test_without_threads_the_export_renders_on_one(self):
        result = self.run_program(["-wav"], limited_to_one_process)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, BANNER + WRITING + DONE)
        self.assertEqual(sha256_of(os.path.join(self.dir, WAV_NAME)),
                         reference_digest(CONFORMANCE_DIR, WAV_NAME))

    def test_short_of_memory_each_mode_says_what_ran_out(self):
        # Upwards until memory is no longer what runs out: every run on the way that gets
        # started must say "out of memory" and nothing else, but for live playback's runs
        # that cannot start the render's thread before memory runs out.
        for mode in ([], ["-wav"]):
            with self.subTest(mode=mode):
                said = []
                for kilobytes in range(SMALLEST_ADDRESS_SPACE_KB, LARGEST_ADDRESS_SPACE_KB,
                                       ADDRESS_SPACE_STEP_KB):
                    result = self.run_program(mode, address_space(kilobytes))
                    if never_loaded(result):
                        continue
                    self.assertIn(result.returncode, (0, 1),
                                  "at %d KB: %r" % (kilobytes, result.stderr))
                    if result.stderr == OUT_OF_MEMORY:
                        said.append(kilobytes)
                        continue
                    if said or mode:
                        break
                    self.assertTrue(OUT_OF_THREADS.fullmatch(result.stderr),
                                    "at %d KB, before memory runs out: %r" % (kilobytes, result.stderr))
                self.assertTrue(said, "no limit left the program short of memory alone")
                if result.returncode == 1:
                    self.assertRegex(result.stderr, OUT_OF_THREADS)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_under_any_memory_limit_the_work_is_done_or_one_line_says_why(self):
        for mode in ([], ["-wav"]):
            with self.subTest(mode=mode):
                for kilobytes in range(SMALLEST_ADDRESS_SPACE_KB, LARGEST_ADDRESS_SPACE_KB,
                                       WIDE_STEP_KB):
                    result = self.run_program(mode, address_space(kilobytes))
                    if never_loaded(result) or result.returncode == 0:
                        continue
                    self.assertEqual(result.returncode, 1,
                                     "at %d KB: %r" % (kilobytes, result.stderr))
                    self.assertTrue(result.stderr == OUT_OF_MEMORY or
                                    OUT_OF_THREADS.fullmatch(result.stderr),
                                    "at %d KB: %r" % (kilobytes, result.stderr))


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
