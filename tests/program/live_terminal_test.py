"""Live playback at real speed, in a terminal: Escape, other keys, signals, Ctrl-Z, and the
play position against the clock. The sound goes to a PulseAudio null sink of the test's own.

Usage: live_terminal_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import fcntl
import os
import pty
import resource
import select
import signal
import sys
import tempfile
import termios
import time
import unittest

from audio_stand_ins import (BANNER, SAMPLE_RATE, STATUS_LINES, TOTAL_FRAMES, PulseServer,
                             parse_progress)

PROGRAM = None
SERVER = None

ESCAPE = b"\x1b"
ARROW_UP = b"\x1b[A"
F1 = b"\x1bOP"
# Seconds of playback until the progress first shows 1%: 93,800 frames.
ONE_PERCENT_SECONDS = ((TOTAL_FRAMES + 99) // 100) / SAMPLE_RATE


class TerminalRun:
    """The program as the foreground job of a pseudo-terminal, run by a small job-control
    shell of ours the way an interactive shell runs it: in a process group of its own,
    which is the terminal's foreground group until it stops, and again on fg. (A process
    whose group has no such parent is never stopped by Ctrl-Z: the kernel drops the signal.)
    The test keeps the master side, to type and read, and a descriptor of the slave side,
    to read the terminal's modes; the shell reports the program's stops and exit."""

    def __init__(self, env, cwd):
        self.master, self.slave = pty.openpty()
        self.found_mode = termios.tcgetattr(self.slave)
        events_read, events_write = os.pipe()
        commands_read, commands_write = os.pipe()
        self.started = time.monotonic()
        self.shell = os.fork()
        if self.shell == 0:
            try:
                for fd in (self.master, events_read, commands_write):
                    os.close(fd)
                with os.fdopen(events_write, "w", 1) as events, \
                        os.fdopen(commands_read, "r") as commands:
                    _job_shell(self.slave, env, cwd, events, commands)
            finally:
                os._exit(0)
        os.close(events_write)
        os.close(commands_read)
        self.events = os.fdopen(events_read, "r")
        self.commands = os.fdopen(commands_write, "w", 1)
        self.pid = int(self.events.readline().split()[1])
        self.output = b""
        self.status = None

    def mode(self):
        return termios.tcgetattr(self.slave)

    def type(self, keys):
        os.write(self.master, keys)

    def read_until(self, text, timeout):
        """Reads output until text appears in it; returns the time it was seen."""
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1f s; output: %r"
                                     % (text, timeout, self.output[-300:]))
            self._read_output(min(left, 0.005))
        return time.monotonic()

    def _read_output(self, timeout):
        if select.select([self.master], [], [], timeout)[0]:
            self.output += os.read(self.master, 65536)

    def wait(self, timeout):
        """Waits for the program to exit or stop; returns the time the shell saw it, or
        None. The status (as from waitpid) is in self.status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._read_output(0)
            if select.select([self.events], [], [], 0.001)[0]:
                self.status = int(self.events.readline().split()[1])
                return time.monotonic()
        return None

    def fg(self):
        self.status = None
        self.commands.write("fg\n")

    def bg(self):
        self.status = None
        self.commands.write("bg\n")

    def close(self):
        if self.status is None or os.WIFSTOPPED(self.status):
            os.kill(self.pid, signal.SIGKILL)
        self.commands.close()
        os.waitpid(self.shell, 0)
        self.events.close()
        os.close(self.master)
        os.close(self.slave)


# What an interactive shell ignores itself: keys meant for the job, and SIGTTOU, which
# would stop it when it hands the terminal to a job and takes it back.
_SHELL_IGNORES = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTOU)


def _job_shell(terminal, env, cwd, events, commands):
    os.setsid()
    fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
    for number in _SHELL_IGNORES:
        signal.signal(number, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(terminal, os.getpid())
        for number in _SHELL_IGNORES + (signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(number, signal.SIG_DFL)
        for fd in range(3):
            os.dup2(terminal, fd)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps no core
        os.chdir(cwd)
        os.execve(PROGRAM, [PROGRAM], env)
    os.setpgid(pid, pid)
    os.tcsetpgrp(terminal, pid)
    events.write("pid %d\n" % pid)
    listening = [commands]
    while True:
        if select.select(listening, [], [], 0.001)[0]:
            command = commands.readline().strip()
            if command == "fg":
                os.tcsetpgrp(terminal, pid)
            if command in ("fg", "bg"):
                os.killpg(pid, signal.SIGCONT)
            else:
                listening = []  # the test has closed its end
        changed, status = os.waitpid(pid, os.WNOHANG | os.WUNTRACED)
        if not changed:
            continue
        events.write("status %d\n" % status)
        if not os.WIFSTOPPED(status):
            return
        os.tcsetpgrp(terminal, os.getpgrp())  # the shell takes the terminal back


class LiveTerminal(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-tty-")
        self.addCleanup(self._dir.cleanup)

    def start(self):
        run = TerminalRun(SERVER.client_environment(self._dir.name), self._dir.name)
        self.addCleanup(run.close)
        return run

    def assert_playback_mode(self, run):
        lflag = run.mode()[3]
        self.assertFalse(lflag & termios.ICANON, "input is still line by line")
        self.assertFalse(lflag & termios.ECHO, "keys are echoed")
        self.assertTrue(lflag & termios.ISIG, "Ctrl-C would no longer interrupt")

    def assert_exited_normally(self, run):
        self.assertTrue(os.WIFEXITED(run.status) and os.WEXITSTATUS(run.status) == 0,
                        "status %r" % run.status)
        self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def test_escape_ends_playback_other_keys_do_not(self):
        run = self.start()
        shown = run.read_until(STATUS_LINES.replace(b"\n", b"\r\n"), timeout=5)
        self.assert_playback_mode(run)
        run.read_until(b"0% played\r", timeout=1)
        time.sleep(0.5)
        run.type(ARROW_UP)
        run.type(F1)
        self.assertIsNone(run.wait(0.3), "an arrow or function key ended playback")

        # The position is what the server has played, not what it has been given: 1% shows
        # no earlier than 2.13 s after the start (counting what the device was given would
        # show it about 0.1 s earlier) and no later than that plus the server's latency.
        one_percent = run.read_until(b"\r1% played\r", timeout=ONE_PERCENT_SECONDS + 3)
        self.assertGreaterEqual(one_percent - run.started, ONE_PERCENT_SECONDS - 0.02)
        self.assertLess(one_percent - shown, ONE_PERCENT_SECONDS + 0.4)

        pressed = time.monotonic()
        run.type(ESCAPE)
        ended = run.wait(2)
        self.assertIsNotNone(ended, "Escape did not end playback")
        self.assertLess(ended - pressed, 0.1)
        self.assert_exited_normally(run)
        # The terminal turns each newline into CR LF; the last progress line stays open.
        head, progress = parse_progress(run.output.replace(b"\r\n", b"\n"))
        self.assertEqual(head, BANNER + STATUS_LINES)
        self.assertEqual(progress[-1], 1)

    def test_signals_restore_the_terminal_and_still_kill(self):
        # Ctrl-C and Ctrl-\ come from the keyboard through the terminal; the others are
        # sent as a session manager or a closing terminal window would.
        for number, keys in ((signal.SIGINT, b"\x03"), (signal.SIGQUIT, b"\x1c"),
                             (signal.SIGTERM, None), (signal.SIGHUP, None)):
            with self.subTest(signal.Signals(number).name):
                run = self.start()
                run.read_until(b"% played\r", timeout=5)
                self.assert_playback_mode(run)
                if keys:
                    run.type(keys)
                else:
                    os.kill(run.pid, number)
                self.assertIsNotNone(run.wait(2), "the signal did not end the program")
                self.assertTrue(os.WIFSIGNALED(run.status), "status %r" % run.status)
                self.assertEqual(os.WTERMSIG(run.status), number)
                self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def test_ctrl_z_gives_the_terminal_back_until_fg(self):
        run = self.start()
        run.read_until(b"% played\r", timeout=5)
        run.type(b"\x1a")
        self.assertIsNotNone(run.wait(2), "Ctrl-Z did not stop the program")
        self.assertTrue(os.WIFSTOPPED(run.status), "status %r" % run.status)
        self.assertEqual(run.mode(), run.found_mode, "the terminal is not restored while stopped")

        # In the background it plays on and leaves the terminal to the shell; reading the
        # terminal or changing its modes from there would stop it again.
        run.bg()
        run.output = b""
        run.read_until(b"% played\r", timeout=2)
        self.assertIsNone(run.wait(0.3), "the program stopped in the background")
        self.assertEqual(run.mode(), run.found_mode)

        run.type(b"\x1a")  # the shell's terminal now: the program must not see it
        run.fg()
        deadline = time.monotonic() + 2
        while run.mode() == run.found_mode and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assert_playback_mode(run)
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(2), "Escape did not end playback after fg")
        self.assert_exited_normally(run)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    with PulseServer() as SERVER:
        result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
