"""An export interrupted by a signal: the temporary file goes, an existing file stays, and the
program dies of the signal (as the shell shows it, status 128 + the signal's number).

Called as: interrupted_export_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from program_common import BANNER, WAV_NAME, WRITING, reference_digest, sha256_of

PROGRAM = None
REFERENCE_DIGEST = None
OLD_EXPORT = b"an export that must survive\n"
RUN_SECONDS = 300


def temporary_files(directory):
    return [name for name in os.listdir(directory) if name != WAV_NAME]


def wait_for_writing(directory, process):
    """Waits until the export is writing samples into its temporary file: past the header."""
    deadline = time.monotonic() + RUN_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        for name in temporary_files(directory):
            try:
                if os.path.getsize(os.path.join(directory, name)) > 44:
                    return
            except FileNotFoundError:
                pass
        time.sleep(0.005)
    raise AssertionError("the export never started writing its temporary file")


class InterruptedExport(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelloquin-signal-")
        self.addCleanup(shutil.rmtree, self.root)

    def interrupt(self, command, signum):
        """Starts the command in a new directory that holds an older export, sends signum
        while the samples are being written, and returns the exit status and output."""
        self.directory = tempfile.mkdtemp(dir=self.root)
        self.path = os.path.join(self.directory, WAV_NAME)
        with open(self.path, "wb") as f:
            f.write(OLD_EXPORT)
        # No core file from SIGQUIT in the directory under test.
        process = subprocess.Popen(command, cwd=self.directory, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                         (0, 0)))
        try:
            wait_for_writing(self.directory, process)
            process.send_signal(signum)
            stdout, stderr = process.communicate(timeout=RUN_SECONDS)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, stdout, stderr

    def test_each_ending_signal_removes_the_temporary_file_and_is_the_cause_of_death(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=signum.name):
                status, stdout, stderr = self.interrupt([PROGRAM, "-wav"], signum)
                self.assertEqual(status, -signum, f"stderr {stderr!r}")
                self.assertEqual(stdout, BANNER + WRITING, "no \"Done.\" after an interrupt")
                self.assertEqual(temporary_files(self.directory), [], "a temporary file was left")
                with open(self.path, "rb") as f:
                    self.assertEqual(f.read(), OLD_EXPORT, "the existing file was changed")

    def test_a_hangup_under_nohup_does_not_stop_the_export(self):
        nohup = shutil.which("nohup")
        if nohup is None:
            self.skipTest("no nohup (coreutils) here")
        status, _, stderr = self.interrupt([nohup, PROGRAM, "-wav"], signal.SIGHUP)
        self.assertEqual(status, 0, f"stderr {stderr!r}")
        self.assertEqual(temporary_files(self.directory), [])
        self.assertEqual(sha256_of(self.path), REFERENCE_DIGEST)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    REFERENCE_DIGEST = reference_digest(sys.argv[2], WAV_NAME)
    unittest.main(argv=sys.argv[:1])
