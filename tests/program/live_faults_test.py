"""Live playback when the things around it fail: a sound server that dies or stops, a
device whose writes fail, an output that nobody reads, closed standard descriptors. Each
case is a real run against an audio output set up here, and each measures how long the
program takes to end after the fault.

Usage: live_faults_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from audio_stand_ins import PulseServer, alsa_environment, file_pcm
from piped_run import PipedRun
from program_common import (AT_ONCE_SECONDS, BANNER, ESCAPE, PATIENCE_SECONDS, RUN_SECONDS,
                            SAMPLE_RATE, STATUS_LINES, WITHIN_A_SECOND, main, stream_mismatch,
                            wait_until)
from terminal_run import TerminalRun

PROGRAM = None
CONFORMANCE_DIR = None

FAILED_LINE = re.compile(rb"pelloquin: audio output failed: [A-Z][^\r\n]*\r?\n")
IN_A_TERMINAL = "in a terminal"
ON_PIPES = "on pipes"
# A pipe of a single page, which a few lines fill.
SMALL_PIPE = 4096


# How long live playback waits for a device to open before Escape ends the wait at once.
OPEN_FIRST_SECONDS = 0.3
# The name the ALSA plugin gives the program's stream on the sound server.
PROGRAMS_STREAM = "ALSA Playback"
# A second of frames written: more than the device holds (half a second), so the server has
# started the stream and played some of it.
PLAYING_BYTES = SAMPLE_RATE * 8


def stopped(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rpartition(")")[2].split()[0] == "T"


def opening_fifo(pid):
    """Whether a thread of the process waits in the kernel for a FIFO's other end."""
    for thread in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/wchan" % (pid, thread)) as f:
            if f.read() in ("fifo_open", "wait_for_partner"):
                return True
    return False


class LiveFaults(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-faults-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name

    def server(self, log_underruns=False):
        server = PulseServer(log_underruns)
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
        self.assertLess(ended - fault, WITHIN_A_SECOND)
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
                run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
                server.daemon.kill()
                killed = time.monotonic()
                self.assert_failed_in_one_line(run, run.wait(PATIENCE_SECONDS), killed)

    def test_a_device_whose_writes_fail_ends_the_run_with_one_line(self):
        # A file writer into /dev/full: each of its writes fails.
        env = alsa_environment(self.dir, file_pcm("/dev/full"))
        for where in (IN_A_TERMINAL, ON_PIPES):
            with self.subTest(where):
                started = time.monotonic()
                run = self.start(where, env)
                self.assert_failed_in_one_line(run, run.wait(PATIENCE_SECONDS), started)

    def test_after_an_underrun_playback_goes_on_with_the_next_frame(self):
        # The program stopped until the server has played out what it had and run dry. The
        # sound server's PCM tells the program of the underrun (handle_underrun: its writes
        # then fail with EPIPE until it recovers; by default the plugin hides it), and a file
        # PCM between them keeps every frame the program writes. After the underrun playback
        # goes on, nothing said, nothing failed, and the frames written are the render's,
        # none skipped and none written twice.
        server = self.server(log_underruns=True)
        capture = os.path.join(self.dir, "capture.f32")
        pcm = file_pcm(capture, slave="type pulse handle_underrun true")
        run = self.start(ON_PIPES, alsa_environment(self.dir, pcm,
                                                    {"PULSE_SERVER": "unix:" + server.socket}))
        # Stopped once the server plays the stream: one stopped while the server still
        # fills its buffer before it starts (a start held up on a busy machine) only waits,
        # and never runs dry.
        wait_until(lambda: os.path.exists(capture) and os.path.getsize(capture) > PLAYING_BYTES,
                   PATIENCE_SECONDS, "playback")
        run.process.send_signal(signal.SIGSTOP)
        wait_until(lambda: server.underran(PROGRAMS_STREAM), PATIENCE_SECONDS,
                   "underrun of the program's stream")
        stopped_at = os.path.getsize(capture)
        run.process.send_signal(signal.SIGCONT)
        # Two seconds of playback past the stop, for the seconds around it to be judged.
        wait_until(lambda: os.path.getsize(capture) > stopped_at + 2 * SAMPLE_RATE * 8,
                   PATIENCE_SECONDS, "playback after the underrun")
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS))
        self.assertEqual((run.process.returncode, run.errors()), (0, b""))
        with open(capture, "rb") as f:
            self.assertIsNone(stream_mismatch(f.read(), CONFORMANCE_DIR, whole=False))

    def test_escape_ends_the_run_at_once_while_the_server_is_stopped(self):
        # A stopped server takes no more data and answers nothing: a device close would
        # wait for it for ever.
        server = self.server()
        self.addCleanup(server.daemon.send_signal, signal.SIGCONT)
        for where in (IN_A_TERMINAL, ON_PIPES):
            with self.subTest(where):
                run = self.start(where, server.client_environment(self.dir))
                run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
                server.daemon.send_signal(signal.SIGSTOP)
                wait_until(lambda: stopped(server.daemon.pid), PATIENCE_SECONDS,
                           "stop of the sound server")
                run.type(ESCAPE)
                pressed = time.monotonic()
                ended = run.wait(PATIENCE_SECONDS)
                server.daemon.send_signal(signal.SIGCONT)
                self.assertIsNotNone(ended, "Escape did not end the run")
                self.assertLess(ended - pressed, AT_ONCE_SECONDS)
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
                wait_until(lambda: opening_fifo(run.pid if where == IN_A_TERMINAL
                                                else run.process.pid),
                           PATIENCE_SECONDS, "open of the FIFO, held up")
                # Escape in the open's first moments takes effect when they are over.
                wait_until(lambda: time.monotonic() > run.started + OPEN_FIRST_SECONDS,
                           PATIENCE_SECONDS, "end of the open's first moments")
                self.assertIsNone(run.wait(0), "the run ended by itself")
                run.type(ESCAPE)
                pressed = time.monotonic()
                ended = run.wait(PATIENCE_SECONDS)
                self.assertIsNotNone(ended, "Escape did not end the run")
                self.assertLess(ended - pressed, AT_ONCE_SECONDS)
                self.assertEqual(os.waitstatus_to_exitcode(run.status), 0)
                if where == IN_A_TERMINAL:
                    self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")
                    self.assertEqual(run.output, BANNER.replace(b"\n", b"\r\n"))
                else:
                    self.assertEqual((run.output(), run.errors()), (BANNER, b""))

    def test_escape_ends_the_run_at_once_when_nobody_reads_the_output(self):
        # A pipe of one page, almost full before the program starts: the banner still goes
        # in, and then the pipe takes no more (a pipe is writable only while it has a page
        # free), and nobody reads it.
        server = self.server()
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, SMALL_PIPE)
        filler = b"x" * (SMALL_PIPE - len(BANNER + STATUS_LINES) - 100)
        os.write(write_end, filler)
        run = PipedRun([PROGRAM], server.client_environment(self.dir), self.dir,
                       stdout=write_end)
        self.addCleanup(run.close)
        self.addCleanup(os.close, write_end)
        # Playing, so that a progress line is due every 10 ms, and none can go in.
        wait_until(lambda: server.plays(PROGRAMS_STREAM), PATIENCE_SECONDS, "playback")
        self.assertFalse(select.select([], [write_end], [], 0)[1], "the pipe is not full")
        self.assertIsNone(run.process.poll())
        run.type(ESCAPE)
        pressed = time.monotonic()
        ended = run.wait(PATIENCE_SECONDS)
        self.assertIsNotNone(ended, "Escape did not end the run")
        self.assertLess(ended - pressed, AT_ONCE_SECONDS)
        self.assertEqual(run.process.returncode, 0)
        # Lines that did not fit were dropped whole.
        output = os.read(read_end, 2 * SMALL_PIPE)[len(filler):]
        self.assertRegex(output, rb"^%s(\d+%% played\r)*$" % re.escape(BANNER + STATUS_LINES))

    def test_closed_standard_error_is_the_null_device_while_playing(self):
        # Nothing writes to standard error in a good run, so what a library's file or pipe
        # opened as descriptor 2 would get is not to be seen from outside: the program must
        # have put the null device there before anything else opened a file.
        server = self.server()
        run = PipedRun([PROGRAM], server.client_environment(self.dir), self.dir,
                       preexec_fn=lambda: os.close(2))
        self.addCleanup(run.close)
        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
        self.assertEqual(os.readlink("/proc/%d/fd/2" % run.process.pid), os.devnull)
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Escape did not end the run")
        self.assertEqual(run.process.returncode, 0)

    def test_closed_standard_descriptors_are_not_taken_by_the_device(self):
        # With standard input, output or error closed, the capture file would be opened as
        # one of them: progress lines or a library's messages would go into the sound, or the
        # sound be read as keys.
        capture = os.path.join(self.dir, "capture.f32")
        env = alsa_environment(self.dir, file_pcm(capture))
        for closed in ((0, 1), (1,), (0, 1, 2)):
            with self.subTest(closed=closed):
                def close_them():
                    for fd in closed:
                        os.close(fd)
                result = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env, cwd=self.dir,
                                        preexec_fn=close_them, timeout=RUN_SECONDS)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                with open(capture, "rb") as f:
                    self.assertIsNone(stream_mismatch(f.read(), CONFORMANCE_DIR))


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
