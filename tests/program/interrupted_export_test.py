"""An export that dies in mid-write, of every signal that ends a process, SIGKILL included:
the directory is left as it was (the existing file intact, nothing beside it), and the
program dies of the signal (as the shell shows it, status 128 + the signal's number).

Each case runs on three file systems: a tmpfs and an ext4 image, where the export writes a
file without a name (O_TMPFILE) that no death can leave behind, and a FUSE file system
(bindfs) that has no such files, where the export writes under a temporary name that its
signal handlers remove; there SIGKILL, which no handler sees, leaves the temporary file and
still the existing file intact. Mounting needs root: where a file system cannot be had, its
cases are left out and the test reports itself skipped (status 77) after the others.

Called as: interrupted_export_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""
import contextlib
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from file_systems import mount_three_kinds
from program_common import BANNER, RUN_SECONDS, WAV_NAME, WRITING, main, wav_mismatch

PROGRAM = None
CONFORMANCE_DIR = None
OLD_EXPORT = b"an export that must survive\n"
# The export runs in steps this long between the test's looks at its file, stopped in
# between, so that it cannot finish unseen however the machine schedules the test.
STEP_SECONDS = 0.002

# Every signal whose default is to end the process, but SIGPIPE and SIGXFSZ, which the
# program ignores (a broken or full standard output must not stop the export).
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP,
                  signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV,
                  signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT,
                  signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR,
                  signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX, signal.SIGKILL)

FILE_SYSTEMS = {}  # name: (directory, whether it has files without a name)


def setUpModule():
    global STACK, ROOT
    STACK = contextlib.ExitStack()
    ROOT = tempfile.mkdtemp(prefix="pelloquin-signal-")
    STACK.callback(shutil.rmtree, ROOT, ignore_errors=True)
    try:
        FILE_SYSTEMS.update(mount_three_kinds(STACK, ROOT))
    except BaseException:
        STACK.close()
        raise


def tearDownModule():
    STACK.close()


def file_being_written(process, device):
    """The size of the regular file on device that the process has open for writing, or 0."""
    try:
        names = os.listdir("/proc/%d/fd" % process.pid)
    except FileNotFoundError:
        return 0
    for name in names:
        try:
            info = os.stat("/proc/%d/fd/%s" % (process.pid, name))
        except FileNotFoundError:
            continue
        if stat.S_ISREG(info.st_mode) and info.st_dev == device and info.st_size > 0:
            return info.st_size
    return 0


def stop(pid):
    """Stops the process and returns once it is stopped."""
    os.kill(pid, signal.SIGSTOP)
    while True:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rpartition(")")[2].split()[0] in "TZ":
                return


def stop_while_writing(directory, process):
    """Runs the export in steps until it is writing samples (its file is past the header),
    and leaves it stopped there."""
    device = os.stat(directory).st_dev
    stop(process.pid)
    deadline = time.monotonic() + RUN_SECONDS
    while file_being_written(process, device) <= 44:
        if time.monotonic() > deadline or process.poll() is not None:
            raise AssertionError("the export never started writing its file")
        os.kill(process.pid, signal.SIGCONT)
        time.sleep(STEP_SECONDS)
        stop(process.pid)


def no_core_dump():
    # No core file from the signals that dump one, in the directory under test.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class InterruptedExport(unittest.TestCase):
    def export_in(self, file_system, command, signum, limit=no_core_dump):
        """Starts the command in a new directory on file_system that holds an older export,
        sends signum (unless None) while the samples are being written, and returns the exit
        status, the output and the directory. limit runs in the child before the command."""
        directory = tempfile.mkdtemp(dir=FILE_SYSTEMS[file_system][0])
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        with open(os.path.join(directory, WAV_NAME), "wb") as f:
            f.write(OLD_EXPORT)
        process = subprocess.Popen(command, cwd=directory, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=limit)
        try:
            if signum is not None:
                stop_while_writing(directory, process)
                process.send_signal(signum)  # delivered on the way on
                process.send_signal(signal.SIGCONT)
            stdout, stderr = process.communicate(timeout=RUN_SECONDS)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, stdout, stderr, directory

    def assert_old_export_kept(self, directory):
        with open(os.path.join(directory, WAV_NAME), "rb") as f:
            self.assertEqual(f.read(), OLD_EXPORT, "the existing file was changed")

    def test_the_premise_one_file_system_without_unnamed_files_and_two_with(self):
        for name, (_, unnamed) in FILE_SYSTEMS.items():
            with self.subTest(name):
                self.assertEqual(unnamed, name != "fuse")

    def test_each_ending_signal_leaves_the_directory_as_it_was_and_is_the_cause_of_death(self):
        for file_system, (_, unnamed) in FILE_SYSTEMS.items():
            for signum in ENDING_SIGNALS:
                with self.subTest(file_system=file_system, signal=signal.Signals(signum).name):
                    status, stdout, stderr, directory = self.export_in(
                        file_system, [PROGRAM, "-wav"], signum)
                    self.assertEqual(status, -signum, f"stderr {stderr!r}")
                    self.assertEqual(stdout, BANNER + WRITING, "no \"Done.\" after a signal")
                    self.assert_old_export_kept(directory)
                    left = sorted(os.listdir(directory))
                    if signum == signal.SIGKILL and not unnamed:
                        # Nothing can remove a named file when no handler runs.
                        self.assertEqual(len(left), 2, left)
                    else:
                        self.assertEqual(left, [WAV_NAME], "a temporary file was left")

    def test_a_cpu_time_limit_leaves_the_directory_as_it_was(self):
        # What `ulimit -t 1` does: SIGXCPU once the process has used a second of CPU time.
        def one_cpu_second():
            no_core_dump()
            resource.setrlimit(resource.RLIMIT_CPU, (1, 30))
        for file_system in FILE_SYSTEMS:
            with self.subTest(file_system=file_system):
                status, _, stderr, directory = self.export_in(
                    file_system, [PROGRAM, "-wav"], None, one_cpu_second)
                self.assertEqual(status, -signal.SIGXCPU, f"stderr {stderr!r}")
                self.assert_old_export_kept(directory)
                self.assertEqual(os.listdir(directory), [WAV_NAME], "a temporary file was left")

    def test_a_hangup_under_nohup_does_not_stop_the_export(self):
        nohup = shutil.which("nohup")
        if nohup is None:
            self.skipTest("no nohup (coreutils) here")
        for file_system in FILE_SYSTEMS:
            with self.subTest(file_system=file_system):
                status, _, stderr, directory = self.export_in(
                    file_system, [nohup, PROGRAM, "-wav"], signal.SIGHUP)
                self.assertEqual(status, 0, f"stderr {stderr!r}")
                self.assertEqual(os.listdir(directory), [WAV_NAME])
                self.assertIsNone(wav_mismatch(os.path.join(directory, WAV_NAME), CONFORMANCE_DIR))


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
