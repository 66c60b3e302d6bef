"""Live playback into ALSA devices that take data as fast as it comes, or not at all.

Usage: live_capture_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import fcntl
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from audio_stand_ins import alsa_environment, file_pcm, parse_progress
from piped_run import PipedRun
from program_common import (BANNER, BUFFER_BYTES, ESCAPE, IN_POLL, PATIENCE_SECONDS, RUN_SECONDS,
                            STATUS_LINES, WITHIN_A_SECOND, main, stream_mismatch,
                            threads_blocked_in, wait_until)

PROGRAM = None
CONFORMANCE_DIR = None
LOG_SIZE_LIMIT = 1 << 20
# A pipe of a single page: once anything is in it, it takes no more until it is read.
SMALL_PIPE = 4096


class LiveCapture(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-live-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def run_program(self, env, stdin=subprocess.DEVNULL, timeout=RUN_SECONDS):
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
        self.assertEqual(os.path.getsize(capture), BUFFER_BYTES)
        with open(capture, "rb") as f:
            self.assertIsNone(stream_mismatch(f.read(), CONFORMANCE_DIR))

    def test_the_last_progress_line_waits_for_a_slow_reader(self):
        # Standard output is a pipe that is full while the tune plays, so every progress
        # line is dropped; the reader comes only once the whole tune has reached the device,
        # and the line that shows the end is still there for it.
        capture = os.path.join(self.dir, "capture.f32")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, SMALL_PIPE)
        filler = b"x" * (SMALL_PIPE - len(BANNER + STATUS_LINES) - 100)
        os.write(write_end, filler)
        run = PipedRun([PROGRAM], alsa_environment(self.dir, file_pcm(capture)), self.dir,
                       stdout=write_end)
        self.addCleanup(run.close)
        os.close(write_end)
        wait_until(lambda: os.path.exists(capture) and os.path.getsize(capture) == BUFFER_BYTES,
                   RUN_SECONDS, "whole tune at the device")
        # The reader comes once the program waits for room for the last line (its main
        # thread blocked in poll), or the program has ended without it.
        wait_until(lambda: run.process.poll() is not None or
                   run.process.pid in threads_blocked_in(run.process.pid, IN_POLL),
                   PATIENCE_SECONDS, "wait for the reader")
        self.assertIsNone(run.process.poll(), "the program did not wait for the reader")
        output = os.read(read_end, 2 * SMALL_PIPE)
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS))
        self.assertEqual((run.process.returncode, run.errors()), (0, b""))
        output += os.read(read_end, 2 * SMALL_PIPE)
        self.assertRegex(output, rb"^%s%s(\d+%% played\r)*100%% played\r$"
                         % (re.escape(filler), re.escape(BANNER + STATUS_LINES)))

    def test_escape_on_piped_input_ends_at_the_first_poll(self):
        env = alsa_environment(self.dir, "type null")
        process = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, cwd=self.dir)
        stdout, stderr = process.communicate(ESCAPE, timeout=RUN_SECONDS)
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
                                            stderr=subprocess.PIPE, cwd=self.dir, timeout=RUN_SECONDS,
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
                result = self.run_program(env, timeout=PATIENCE_SECONDS)
                elapsed = time.monotonic() - started
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, BANNER)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], r'^pelloquin: cannot [a-z ]+ audio output "default": '
                                           r'\S.* \(use -wav to write a WAV file\)$')
                self.assertLess(elapsed, WITHIN_A_SECOND)


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
