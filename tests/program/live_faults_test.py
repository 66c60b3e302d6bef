"""Live playback when the things around it fail: a sound server that dies or stops, a
device whose writes fail, an output that nobody reads, closed standard descriptors. Each
case is a real run against an audio output set up here, and each measures how long the
program takes to end after the fault.

Usage: live_faults_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from audio_stand_ins import BANNER, STATUS_LINES, PulseServer, alsa_environment, file_pcm
from piped_run import PipedRun
from program_common import reference_digest, sha256_of
from terminal_run import TerminalRun

PROGRAM = None
CONFORMANCE_DIR = None

ESCAPE = b"\x1b"
FAILED_LINE = re.compile(rb"pelloquin: audio output failed: [A-Z][^\r\n]*\r?\n")
# How long the program may take to end after a device failure, and after Escape.
FAILURE_SECONDS = 1.0
ESCAPE_SECONDS = 0.1
IN_A_TERMINAL = "in a terminal"
ON_PIPES = "on pipes"
# A pipe of a single page, which a few lines fill.
SMALL_PIPE = 4096


class LiveFaults(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-faults-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name

    def server(self):
        server = PulseServer()
        server.__enter__()
        self.addCleanup(server.__exit__)
        return server

    def start(self, where, env):
        if where == IN_A_TERMINAL:
            run = TerminalRun(PROGRAM, env, self.dir)
        else:
            run = PipedRun([PROGRAM], env, self.dir)
        self.addCleanup(run.close)
        return run

    def assert_failed_in_one_line(self, run, ended, fault):
        """The run ended within a second of the fault, with status 1, one line on standard
        error and the terminal (if any) restored."""
        self.assertIsNotNone(ended, "the run did not end after the device failed")
        self.assertEqual(os.waitstatus_to_exitcode(run.status), 1)
        self.assertLess(ended - fault, FAILURE_SECONDS)
        if isinstance(run, PipedRun):
            self.assertRegex(run.errors(), b"^" + FAILED_LINE.pattern + b"$")
        else:
            self.assertRegex(run.output, FAILED_LINE)
            self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def test_a_dying_sound_server_ends_the_run_with_one_line(self):
        for where in (IN_A_TERMINAL, ON_PIPES):
            with self.subTest(where):
                server = self.server()
                run = self.start(where, server.client_environment(self.dir))
                run.read_until(b"% played\r", timeout=10)
                server.daemon.kill()
                killed = time.monotonic()
                self.assert_failed_in_one_line(run, run.wait(5), killed)

    def test_a_device_whose_writes_fail_ends_the_run_with_one_line(self):
        # A file writer into /dev/full: each of its writes fails.
        env = alsa_environment(self.dir, file_pcm("/dev/full"))
        for where in (IN_A_TERMINAL, ON_PIPES):
            with self.subTest(where):
                started = time.monotonic()
                run = self.start(where, env)
                self.assert_failed_in_one_line(run, run.wait(5), started)

    def test_an_underrun_is_recovered_from_not_reported(self):
        # The program stopped for half a second: the server plays out what it had and
        # runs dry. After that, playback goes on; nothing is said and nothing fails.
        server = self.server()
        run = self.start(ON_PIPES, server.client_environment(self.dir))
        run.read_until(b"% played\r", timeout=10)
        run.process.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        run.process.send_signal(signal.SIGCONT)
        before = run.output()
        time.sleep(0.5)
        self.assertIsNone(run.process.poll(), run.errors())
        self.assertGreater(len(run.output()), len(before), "playback did not go on")
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(3))
        self.assertEqual(run.process.returncode, 0)
        self.assertEqual(run.errors(), b"")

    def test_escape_ends_the_run_at_once_while_the_server_is_stopped(self):
        # A stopped server takes no more data and answers nothing: a device close would
        # wait for it for ever.
        server = self.server()
        self.addCleanup(server.daemon.send_signal, signal.SIGCONT)
        for where in (IN_A_TERMINAL, ON_PIPES):
            with self.subTest(where):
                run = self.start(where, server.client_environment(self.dir))
                run.read_until(b"% played\r", timeout=10)
                server.daemon.send_signal(signal.SIGSTOP)
                time.sleep(0.5)
                run.type(ESCAPE)
                pressed = time.monotonic()
                ended = run.wait(3)
                server.daemon.send_signal(signal.SIGCONT)
                self.assertIsNotNone(ended, "Escape did not end the run")
                self.assertLess(ended - pressed, ESCAPE_SECONDS)
                self.assertEqual(os.waitstatus_to_exitcode(run.status), 0)
                if where == IN_A_TERMINAL:
                    self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def test_escape_ends_a_start_that_a_device_holds_up_for_ever(self):
        # A file device whose file is a FIFO that nobody reads: its open waits for a reader
        # for ever. Escape is armed before the device is opened.
        fifo = os.path.join(self.dir, "nobody-reads")
        os.mkfifo(fifo)
        env = alsa_environment(self.dir, file_pcm(fifo))
        for where in (IN_A_TERMINAL, ON_PIPES):
            with self.subTest(where):
                run = self.start(where, env)
                time.sleep(1)
                self.assertIsNone(run.wait(0), "the run ended by itself")
                run.type(ESCAPE)
                pressed = time.monotonic()
                ended = run.wait(3)
                self.assertIsNotNone(ended, "Escape did not end the run")
                self.assertLess(ended - pressed, ESCAPE_SECONDS)
                self.assertEqual(os.waitstatus_to_exitcode(run.status), 0)
                if where == IN_A_TERMINAL:
                    self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")
                    self.assertEqual(run.output, BANNER.replace(b"\n", b"\r\n"))
                else:
                    self.assertEqual((run.output(), run.errors()), (BANNER, b""))

    def test_escape_ends_the_run_at_once_when_nobody_reads_the_output(self):
        # A pipe of one page, almost full before the program starts: the banner still goes
        # in, then a few progress lines fill it, and nobody reads it.
        server = self.server()
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, SMALL_PIPE)
        filler = b"x" * (SMALL_PIPE - len(BANNER + STATUS_LINES) - 100)
        os.write(write_end, filler)
        run = PipedRun([PROGRAM], server.client_environment(self.dir), self.dir,
                       stdout=write_end)
        self.addCleanup(run.close)
        os.close(write_end)
        time.sleep(1.5)
        self.assertIsNone(run.process.poll())
        run.type(ESCAPE)
        pressed = time.monotonic()
        ended = run.wait(3)
        self.assertIsNotNone(ended, "Escape did not end the run")
        self.assertLess(ended - pressed, ESCAPE_SECONDS)
        self.assertEqual(run.process.returncode, 0)
        # Lines that did not fit were dropped whole.
        output = os.read(read_end, 2 * SMALL_PIPE)[len(filler):]
        self.assertRegex(output, rb"^%s(\d+%% played\r)*$" % re.escape(BANNER + STATUS_LINES))

    def test_closed_standard_descriptors_are_not_taken_by_the_device(self):
        # With standard input and output closed, the capture file would be opened as one of
        # them: progress lines would go into the sound, or the sound be read as keys.
        capture = os.path.join(self.dir, "capture.f32")
        env = alsa_environment(self.dir, file_pcm(capture))
        for closed in ((0, 1), (1,)):
            with self.subTest(closed=closed):
                def close_them():
                    for fd in closed:
                        os.close(fd)
                result = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env, cwd=self.dir,
                                        preexec_fn=close_them, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(sha256_of(capture),
                                 reference_digest(CONFORMANCE_DIR, "buffer.f32"))


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
