"""Live playback into ALSA devices that take data as fast as it comes, or not at all.

Usage: live_capture_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from audio_stand_ins import BANNER, STATUS_LINES, alsa_environment, file_pcm, parse_progress
from program_common import reference_digest, sha256_of

PROGRAM = None
CONFORMANCE_DIR = None
LOG_SIZE_LIMIT = 1 << 20


class LiveCapture(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-live-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def run_program(self, env, stdin=subprocess.DEVNULL, timeout=300):
        return subprocess.run([PROGRAM], stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, cwd=self.dir, timeout=timeout)

    def test_whole_tune_reaches_the_device_exactly_as_rendered(self):
        # The device swallows frames as fast as they come, so playback is held back by the
        # render alone: a single frame handed over before it was finished would be a zero
        # (or a half-written value) in the capture.
        capture = os.path.join(self.dir, "capture.f32")
        result = self.run_program(alsa_environment(self.dir, file_pcm(capture)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        head, progress = parse_progress(result.stdout)
        self.assertEqual(head, BANNER + STATUS_LINES)
        self.assertEqual(progress, sorted(progress), "progress went back")
        self.assertEqual(progress[-1], 100)
        self.assertEqual(progress.count(100), 1, "the loop went on after the end")
        self.assertEqual(os.path.getsize(capture), 9_379_968 * 8)
        self.assertEqual(sha256_of(capture), reference_digest(CONFORMANCE_DIR, "buffer.f32"))

    def test_escape_on_piped_input_ends_at_the_first_poll(self):
        env = alsa_environment(self.dir, "type null")
        process = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, cwd=self.dir)
        stdout, stderr = process.communicate(b"\x1b", timeout=30)
        self.assertEqual(process.returncode, 0, stderr)
        head, progress = parse_progress(stdout)
        self.assertEqual(head, BANNER + STATUS_LINES)
        self.assertEqual(len(progress), 1)

    def test_standard_output_past_the_file_size_limit_does_not_stop_playback(self):
        # Appended to a log already past the limit, each write of the banner and progress is
        # refused, with SIGXFSZ (whose default kills) or, where that is ignored, with EFBIG.
        log = os.path.join(self.dir, "big.log")
        with open(log, "wb") as f:
            f.truncate(LOG_SIZE_LIMIT + 1)
        for sigxfsz in (signal.SIG_DFL, signal.SIG_IGN):
            with self.subTest(sigxfsz=sigxfsz.name):
                def limited():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (LOG_SIZE_LIMIT, LOG_SIZE_LIMIT))
                    signal.signal(signal.SIGXFSZ, sigxfsz)
                with open(log, "ab") as appended:
                    result = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, stdout=appended,
                                            stderr=subprocess.PIPE, cwd=self.dir, timeout=300,
                                            env=alsa_environment(self.dir, "type null"),
                                            preexec_fn=limited)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(os.path.getsize(log), LOG_SIZE_LIMIT + 1)

    def test_without_a_device_one_line_says_why_and_the_run_fails(self):
        cases = {
            "no such card": "type hw\n    card 31",
            "no sound server": "type pulse",
            "no float32 stereo": "type linear\n    slave { pcm { type null } format S16_LE }",
        }
        for name, pcm in cases.items():
            with self.subTest(name):
                env = alsa_environment(self.dir, pcm,
                                       {"PULSE_SERVER": "unix:" + self.dir + "/no-server"})
                started = time.monotonic()
                result = self.run_program(env, timeout=30)
                elapsed = time.monotonic() - started
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, BANNER)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], r'^pelloquin: cannot [a-z ]+ audio output "default": '
                                           r'\S.* \(use -wav to write a WAV file\)$')
                self.assertLess(elapsed, 1.0)


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
