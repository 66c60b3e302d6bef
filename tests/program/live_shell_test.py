"""Live playback under a real interactive bash in a pseudo-terminal, with job control: a
stop with Ctrl-Z, `bg` and `fg`, and a start in the background with `&`, then `fg`. Bash
sends no SIGCONT when it brings a job that is already running to the foreground: the program
must notice that the terminal is its own again by itself.

Usage: live_shell_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import fcntl
import os
import resource
import shutil
import signal
import sys
import tempfile
import termios
import time
import unittest

from audio_stand_ins import PulseServer
from program_common import AT_ONCE_SECONDS, ESCAPE, PATIENCE_SECONDS, main, wait_until
from terminal_run import PseudoTerminal

PROGRAM = None
SERVER = None

CTRL_Z = b"\x1a"
# What bash prints before each prompt: the status of the last command (148 for a stop).
STATUS_REPORT = 'printf "<status %d>\\n" $?'


class Bash(PseudoTerminal):
    """`bash -i` on a pseudo-terminal. Line editing is off, so that bash leaves the
    terminal's modes as they are while it waits for a command: the modes seen between jobs
    are those the program found."""

    def __init__(self, env, cwd):
        super().__init__()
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
        self.read_next(b"<status 0>")

    def read_next(self, text):
        """Reads output until text appears after what was read before; returns the time."""
        return self.read_until(text, PATIENCE_SECONDS, since=len(self.output))

    def job(self):
        """The process id of bash's one child, the program."""
        with open("/proc/%d/task/%d/children" % (self.pid, self.pid)) as f:
            children = f.read().split()
        if len(children) != 1:
            raise AssertionError("bash has children %r" % children)
        return int(children[0])

    def close(self):
        # A hangup, as when its terminal closes: bash passes it on to every job, stopped
        # or running, before it ends.
        os.kill(self.pid, signal.SIGHUP)
        os.waitpid(self.pid, 0)
        self.close_terminal()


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

    def assert_playback_mode(self):
        wait_until(lambda: not self.bash.mode()[3] & (termios.ICANON | termios.ECHO),
                   PATIENCE_SECONDS, "playback's mode on the terminal (Escape would need Enter)")

    def assert_escape_ends_it(self, pid):
        self.bash.type(ESCAPE)
        pressed = time.monotonic()
        ended = wait_until(lambda: not running(pid) and time.monotonic(), PATIENCE_SECONDS,
                           "end of playback after Escape")
        self.assertLess(ended - pressed, AT_ONCE_SECONDS, "Escape did not end playback at once")
        self.bash.read_next(b"<status 0>")
        self.assertEqual(self.bash.mode(), self.bash.found_mode, "the terminal was not restored")

    def test_ctrl_z_bg_fg(self):
        self.bash.type(PROGRAM.encode() + b"\n")
        self.bash.read_next(b"% played\r")
        pid = self.bash.job()
        self.assert_playback_mode()
        self.bash.type(CTRL_Z)
        self.bash.read_next(b"<status 148>")
        self.assertEqual(self.bash.mode(), self.bash.found_mode)
        self.bash.type(b"bg\n")
        self.bash.read_next(b"% played\r")
        self.assertEqual(self.bash.mode(), self.bash.found_mode,
                         "the program took the terminal from the background")
        self.bash.type(b"fg\n")
        self.assert_playback_mode()
        self.assert_escape_ends_it(pid)

    def test_started_with_ampersand_then_fg(self):
        self.bash.type(PROGRAM.encode() + b" &\n")
        self.bash.read_next(b"% played\r")
        pid = self.bash.job()
        self.assertEqual(self.bash.mode(), self.bash.found_mode,
                         "the program took the terminal from the background")
        self.bash.type(b"fg\n")
        self.assert_playback_mode()
        self.assert_escape_ends_it(pid)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    with PulseServer() as SERVER:
        main()
