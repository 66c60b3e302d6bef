"""Live playback under a real interactive bash in a pseudo-terminal, with job control: a
stop with Ctrl-Z, `bg` and `fg`, and a start in the background with `&`, then `fg`. Bash
sends no SIGCONT when it brings a job that is already running to the foreground: the program
must notice that the terminal is its own again by itself.

Usage: live_shell_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import fcntl
import os
import pty
import resource
import select
import shutil
import sys
import tempfile
import termios
import time
import unittest

from audio_stand_ins import PulseServer

PROGRAM = None
SERVER = None

ESCAPE = b"\x1b"
CTRL_Z = b"\x1a"
ESCAPE_SECONDS = 0.1
# What bash prints before each prompt: the status of the last command (148 for a stop).
STATUS_REPORT = 'printf "<status %d>\\n" $?'


class Bash:
    """`bash -i` on a pseudo-terminal. Line editing is off, so that bash leaves the
    terminal's modes as they are while it waits for a command: the modes seen between jobs
    are those the program found."""

    def __init__(self, env, cwd):
        self.master, self.slave = pty.openpty()
        self.found_mode = termios.tcgetattr(self.slave)
        env = dict(env, PS1="$ ", PROMPT_COMMAND=STATUS_REPORT, TERM="dumb")
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in range(3):
                    os.dup2(self.slave, fd)
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                os.chdir(cwd)
                os.execve(shutil.which("bash"),
                          ["bash", "--norc", "--noprofile", "--noediting", "-i"], env)
            finally:
                os._exit(127)
        self.output = b""
        self.read_until(b"<status 0>", timeout=10)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def type(self, keys):
        os.write(self.master, keys)

    def read_until(self, text, timeout):
        """Reads output until text appears after what was read before; returns the time."""
        start = len(self.output)
        deadline = time.monotonic() + timeout
        while text not in self.output[start:]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1f s; output: %r"
                                     % (text, timeout, self.output[-300:]))
            if select.select([self.master], [], [], min(left, 0.005))[0]:
                self.output += os.read(self.master, 65536)
        return time.monotonic()

    def job(self):
        """The process id of bash's one child, the program."""
        with open("/proc/%d/task/%d/children" % (self.pid, self.pid)) as f:
            children = f.read().split()
        if len(children) != 1:
            raise AssertionError("bash has children %r" % children)
        return int(children[0])

    def close(self):
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.master)
        os.close(self.slave)


def running(pid):
    """False once pid has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped before or while it was read
        return False


class LiveUnderBash(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-bash-")
        self.addCleanup(self._dir.cleanup)
        self.bash = Bash(SERVER.client_environment(self._dir.name), self._dir.name)
        self.addCleanup(self.bash.close)

    def assert_playback_mode_within(self, seconds):
        deadline = time.monotonic() + seconds
        while self.bash.mode()[3] & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline:
                self.fail("the program did not take the terminal: Escape would need Enter")
            time.sleep(0.01)

    def assert_escape_ends_it(self, pid):
        self.bash.type(ESCAPE)
        pressed = time.monotonic()
        while running(pid) and time.monotonic() < pressed + 2:
            time.sleep(0.002)
        ended = time.monotonic()
        self.assertLess(ended - pressed, ESCAPE_SECONDS, "Escape did not end playback at once")
        self.bash.read_until(b"<status 0>", timeout=2)
        self.assertEqual(self.bash.mode(), self.bash.found_mode, "the terminal was not restored")

    def test_ctrl_z_bg_fg(self):
        self.bash.type(PROGRAM.encode() + b"\n")
        self.bash.read_until(b"% played\r", timeout=10)
        pid = self.bash.job()
        self.assert_playback_mode_within(1)
        self.bash.type(CTRL_Z)
        self.bash.read_until(b"<status 148>", timeout=2)
        self.assertEqual(self.bash.mode(), self.bash.found_mode)
        self.bash.type(b"bg\n")
        self.bash.read_until(b"% played\r", timeout=2)
        self.assertEqual(self.bash.mode(), self.bash.found_mode,
                         "the program took the terminal from the background")
        self.bash.type(b"fg\n")
        self.assert_playback_mode_within(1)
        self.assert_escape_ends_it(pid)

    def test_started_with_ampersand_then_fg(self):
        self.bash.type(PROGRAM.encode() + b" &\n")
        self.bash.read_until(b"% played\r", timeout=10)
        pid = self.bash.job()
        self.assertEqual(self.bash.mode(), self.bash.found_mode,
                         "the program took the terminal from the background")
        self.bash.type(b"fg\n")
        self.assert_playback_mode_within(1)
        self.assert_escape_ends_it(pid)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    with PulseServer() as SERVER:
        result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
