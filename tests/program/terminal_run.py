"""The program in a pseudo-terminal, as the foreground job of a job-control shell: of a
small one of ours (TerminalRun), or of a real bash (live_shell_test.py), both on the same
terminal of the test's own (PseudoTerminal)."""

import fcntl
import os
import pty
import resource
import select
import signal
import termios
import time

from program_common import PATIENCE_SECONDS


class PseudoTerminal:
    """A pseudo-terminal whose master side the test keeps, to type and read, with a
    descriptor of the slave side, to read the terminal's modes as the program leaves them.
    found_mode: the modes before anything ran on it."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.found_mode = termios.tcgetattr(self.slave)
        self.output = b""

    def mode(self):
        return termios.tcgetattr(self.slave)

    def type(self, keys):
        os.write(self.master, keys)

    def read_until(self, text, timeout, since=0):
        """Reads output until text appears in it after its first `since` bytes; returns the
        time it was seen."""
        deadline = time.monotonic() + timeout
        while text not in self.output[since:]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1f s; output: %r"
                                     % (text, timeout, self.output[-300:]))
            self.read_output(min(left, 0.005))
        return time.monotonic()

    def read_output(self, timeout):
        """Takes what the terminal has within timeout; False once nothing holds it open."""
        if select.select([self.master], [], [], timeout)[0]:
            try:
                self.output += os.read(self.master, 65536)
            except OSError:
                return False
        return True

    def close_terminal(self):
        os.close(self.master)
        os.close(self.slave)


class TerminalRun(PseudoTerminal):
    """The program as the foreground job of a pseudo-terminal, run by a small job-control
    shell of ours the way an interactive shell runs it: in a process group of its own,
    which is the terminal's foreground group until it stops, and again on fg. (A process
    whose group has no such parent is never stopped by Ctrl-Z: the kernel drops the signal.)
    The test keeps the master side, to type and read, and a descriptor of the slave side,
    to read the terminal's modes; the shell reports the program's stops and exit. The
    program is run with the given arguments."""

    def __init__(self, program, env, cwd, arguments=()):
        super().__init__()
        events_read, events_write = os.pipe()
        commands_read, commands_write = os.pipe()
        self.started = time.monotonic()
        self.shell = os.fork()
        if self.shell == 0:
            status = 1
            try:
                for fd in (self.master, events_read, commands_write):
                    os.close(fd)
                with os.fdopen(events_write, "w", 1) as events:
                    try:
                        _job_shell([program, *arguments], self.slave, env, cwd, events,
                                   commands_read)
                        status = 0
                    except BaseException as error:  # told to the test, which fails with it
                        events.write("error %s\n" % _one_line(error))
            finally:
                os._exit(status)
        os.close(events_write)
        os.close(commands_read)
        self.events = os.fdopen(events_read, "r")
        self.commands = commands_write
        self.pid = self._started_job(program)
        self.status = None

    def _started_job(self, program):
        """The program's pid, as the shell reports it once the program runs; when the
        shell could not start it, an error that says why."""
        if select.select([self.events], [], [], PATIENCE_SECONDS)[0]:
            word, _, rest = self.events.readline().partition(" ")
        else:
            os.kill(self.shell, signal.SIGKILL)
            word, rest = "", "no word from it within %.1f s" % PATIENCE_SECONDS
        if word == "pid":
            return int(rest)
        os.waitpid(self.shell, 0)
        self.events.close()
        os.close(self.commands)
        self.close_terminal()
        raise RuntimeError("the job shell could not start %s: %s"
                           % (program, rest.strip() or "it ended without a word"))

    def wait(self, timeout):
        """Waits for the program to exit or stop; returns the time the shell saw it, or
        None. The status (as from waitpid) is in self.status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.read_output(0)
            if select.select([self.events], [], [], 0.001)[0]:
                self.status = int(self.events.readline().split()[1])
                ended = time.monotonic()
                # The shell may report the end before the terminal has passed on the last
                # of the output: take what is still on its way.
                while select.select([self.master], [], [], 0.05)[0] and self.read_output(0):
                    pass
                return ended
        return None

    def fg(self):
        self.status = None
        os.write(self.commands, b"fg\n")

    def bg(self):
        self.status = None
        os.write(self.commands, b"bg\n")

    def close(self):
        """Ends the program if it is still there. The shell kills it: the shell alone knows
        whether it has reaped it already, after which its pid may be another process's."""
        try:
            os.write(self.commands, b"kill\n")
        except BrokenPipeError:  # the shell has ended, with the program
            pass
        os.close(self.commands)
        os.waitpid(self.shell, 0)
        self.events.close()
        self.close_terminal()


# What an interactive shell ignores itself: keys meant for the job, and SIGTTOU, which
# would stop it when it hands the terminal to a job and takes it back.
_SHELL_IGNORES = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTOU)


class _JobNotStarted(Exception):
    """The job's own process could not exec the program; the message says why."""


def _one_line(error):
    text = str(error) if isinstance(error, _JobNotStarted) else "%s: %s" % (type(error).__name__, error)
    return text.replace("\n", " ")


def _job_shell(command, terminal, env, cwd, events, commands):
    os.setsid()
    fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
    for number in _SHELL_IGNORES:
        signal.signal(number, signal.SIG_IGN)
    pid = _start_job(command, terminal, env, cwd)
    events.write("pid %d\n" % pid)
    listening = [commands]
    while True:
        if select.select(listening, [], [], 0.001)[0]:
            # One read may bring several commands; an empty one, the test's closed end.
            for command in (os.read(commands, 512).split() or [b"kill"]):
                if command == b"fg":
                    os.tcsetpgrp(terminal, pid)
                if command in (b"fg", b"bg"):
                    os.killpg(pid, signal.SIGCONT)
                elif listening:  # "kill": not reaped yet, so the pid is still the job's
                    os.kill(pid, signal.SIGKILL)
                    listening = []
        changed, status = os.waitpid(pid, os.WNOHANG | os.WUNTRACED)
        if not changed:
            continue
        events.write("status %d\n" % status)
        if not os.WIFSTOPPED(status):
            return
        os.tcsetpgrp(terminal, os.getpgrp())  # the shell takes the terminal back


def _start_job(command, terminal, env, cwd):
    """Forks the command's process into a process group of its own, the terminal's
    foreground group, and returns its pid once it has exec'd it. The child waits for the
    shell to hand it the terminal before it execs: a shell's setpgid on a child that has
    already exec'd fails (EACCES). A child that cannot exec the program says why through a
    pipe that the exec closes, and the shell raises it."""
    go_read, go_write = os.pipe()  # both pipes close on exec (Python's default)
    failure_read, failure_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(go_write)
            os.close(failure_read)
            os.setpgid(0, 0)
            if os.read(go_read, 1) != b"g":
                raise RuntimeError("the shell ended before the job could start")
            for number in _SHELL_IGNORES + (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(number, signal.SIG_DFL)
            for fd in range(3):
                os.dup2(terminal, fd)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT dumps no core
            os.chdir(cwd)
            os.execve(command[0], command, env)
        except BaseException as error:
            os.write(failure_write, _one_line(error).encode())
        finally:
            os._exit(127)
    os.close(go_read)
    os.close(failure_write)
    os.setpgid(pid, pid)  # set on both sides, as a shell does: whichever comes first
    os.tcsetpgrp(terminal, pid)
    os.write(go_write, b"g")
    os.close(go_write)
    with os.fdopen(failure_read, "rb") as failure:
        reason = failure.read().decode(errors="replace")  # empty once the exec is done
    if reason:
        os.waitpid(pid, 0)
        raise _JobNotStarted(reason)
    return pid
