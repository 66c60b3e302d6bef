"""The program with standard input a pipe of ours and its output in files, so that nothing
the test does holds it up: for the live tests that need no terminal, and for runs under
resource limits."""

import os
import subprocess
import tempfile
import time


class PipedRun:
    def __init__(self, command, env, cwd, stdout=None, preexec_fn=None):
        self.cwd = cwd
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                        stdout=stdout or self.out, stderr=self.err, env=env,
                                        cwd=cwd, preexec_fn=preexec_fn)

    def output(self):
        return self._read(self.out)

    def errors(self):
        return self._read(self.err)

    @staticmethod
    def _read(file):
        # Read where the program's writes do not move: the program shares the file's offset,
        # and a seek of ours would put its next write at the start.
        return os.pread(file.fileno(), os.fstat(file.fileno()).st_size, 0)

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("no %r; output %r, errors %r"
                                     % (text, self.output()[-200:], self.errors()))
            time.sleep(0.01)

    @property
    def status(self):
        """The exit status as waitpid gives it, as for a run in a terminal."""
        code = self.process.returncode
        return None if code is None else (code << 8 if code >= 0 else -code)

    def type(self, keys):
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def wait(self, timeout):
        """The time the program ended (seen within 2 ms), or None."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.002)
        return time.monotonic()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.out.close()
        self.err.close()
