"""The WAV export as a user runs it: a run that succeeds, and the ways the write can fail.

Called as: wav_export_test.py PATH_TO_pelloquin CONFORMANCE_DIR
Each export renders the whole tune, so every run starts at once, each in a directory of its
own under one temporary folder; the tests then look at what each run printed and left there.
"""
import errno
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import wave

from program_common import (BANNER, RUN_SECONDS, SAMPLE_RATE, TOTAL_FRAMES, WAV_BYTES, WAV_NAME,
                            WRITING, as_nobody, assert_reference_export, cannot_write, main,
                            runnable_copy)

PROGRAM = None
CONFORMANCE_DIR = None
FILE_SIZE_LIMIT = 1 << 20  # the header and some of the samples fit, the rest does not
WAV_SIZE_LIMIT = (WAV_BYTES + 1023) // 1024 * 1024  # a whole WAV file fits, little more

ROOT = None
RUNS = {}


class Run:
    """One run of the program in a directory of its own."""

    def __init__(self, name):
        self.directory = os.path.join(ROOT, name)
        os.mkdir(self.directory)
        self.path = os.path.join(self.directory, WAV_NAME)
        self.process = None
        self.stdout = self.stderr = None

    def start(self, command, **options):
        options.setdefault("stdout", subprocess.PIPE)
        self.process = subprocess.Popen(command, cwd=self.directory, stdin=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, **options)

    def finish(self):
        self.stdout, self.stderr = self.process.communicate(timeout=RUN_SECONDS)
        self.returncode = self.process.returncode

    def describe(self):
        return f"exit status {self.returncode}, stderr {self.stderr!r}"


def write_file(path, content, mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


def file_size_limit(limit, sigxfsz):
    """For the child: the file size limit, and what SIGXFSZ does (subprocess has put back
    its default, which kills)."""
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, sigxfsz)
    return limited


def start_runs():
    """Sets up every case and starts them all. Everything here runs on the main thread, before
    any other thread exists, so the preexec functions are safe."""
    # The run as a user without privileges must reach its program and its directory.
    os.chmod(ROOT, 0o755)
    bin_folder = os.path.join(ROOT, "bin")
    os.mkdir(bin_folder)
    program = runnable_copy(PROGRAM, bin_folder)

    # Success: an older file of the name is replaced; the new one gets 0666 less the umask,
    # whatever mode the old file or the temporary file had.
    run = RUNS["replace"] = Run("replace")
    write_file(run.path, b"an older export\n", 0o600)
    run.start([program, "-wav"], umask=0o027)

    # A symbolic link of the name is replaced by the file, and its target is left alone.
    # Standard output is closed: the temporary file may then get descriptor 1, and nothing
    # the program prints may end up in it. Only the first argument counts.
    run = RUNS["link"] = Run("link")
    run.target = os.path.join(ROOT, "link-target")
    write_file(run.target, b"the link's target\n")
    os.symlink(run.target, run.path)
    run.start([program, "-WAV", "ignored"], stdout=None, preexec_fn=lambda: os.close(1))

    # Standard output is a pipe that nobody reads any more, as in `pelloquin -wav | head -1`,
    # broken before the program writes its first line: the export must go on all the same.
    run = RUNS["pipe"] = Run("pipe")
    read_end, write_end = os.pipe()
    os.close(read_end)
    run.start([program, "-wav"], stdout=write_end)
    os.close(write_end)

    # Standard output appended to a log already past the file size limit, as in
    # `ulimit -f 36641; pelloquin -wav >> big.log`: the WAV itself fits under the limit. Each
    # write to the log is refused, with SIGXFSZ (whose default kills) or, where that is
    # ignored, with EFBIG; neither may stop the export.
    for name, sigxfsz in (("big_log", signal.SIG_DFL), ("big_log_efbig", signal.SIG_IGN)):
        run = RUNS[name] = Run(name)
        log = os.path.join(run.directory, "..", name + ".log")
        with open(log, "wb") as f:
            f.truncate(WAV_SIZE_LIMIT + 1)
        with open(log, "ab") as appended:
            run.start([program, "-wav"], stdout=appended,
                      preexec_fn=file_size_limit(WAV_SIZE_LIMIT, sigxfsz))

    # Faults. Each directory holds a file of the name that a failed export must leave as it
    # was, and nothing else when the run has ended.
    run = RUNS["unwritable"] = Run("unwritable")
    run.old = b"an export that must survive (unwritable directory)\n"
    write_file(run.path, run.old)
    os.chmod(run.directory, 0o755 if os.geteuid() == 0 else 0o555)
    run.reason = os.strerror(errno.EACCES)
    # Root itself writes anywhere, whatever the permissions say.
    run.start(as_nobody([program, "-wav"]))

    # A write that fails midway, under a file-size limit. SIGXFSZ keeps its default action
    # (subprocess restores it), so the program has to ignore it itself.
    run = RUNS["size_limit"] = Run("size_limit")
    run.old = b"an export that must survive (file-size limit)\n"
    write_file(run.path, run.old)
    run.reason = os.strerror(errno.EFBIG)
    run.start([program, "-wav"], preexec_fn=file_size_limit(FILE_SIZE_LIMIT, signal.SIG_DFL))

    # The whole file is written, then the rename fails: the name is a directory.
    run = RUNS["rename"] = Run("rename")
    os.mkdir(run.path)
    write_file(os.path.join(run.path, "inside"), b"kept\n")
    run.reason = os.strerror(errno.EISDIR)
    run.start([program, "-Wav"])

    for run in RUNS.values():
        run.finish()


def setUpModule():
    global ROOT
    ROOT = tempfile.mkdtemp(prefix="pelloquin-wav-")
    try:
        start_runs()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    for run in RUNS.values():
        if run.process and run.process.poll() is None:
            run.process.kill()
            run.process.wait()
        os.chmod(run.directory, 0o755)
    shutil.rmtree(ROOT)


class WavExport(unittest.TestCase):
    def assertSucceeded(self, run):
        """The reference file, a regular one that a WAV reader takes for the whole tune,
        and the output of a whole export, where standard output takes it."""
        info = os.lstat(run.path)
        self.assertTrue(stat.S_ISREG(info.st_mode), "not a regular file")
        with wave.open(run.path, "rb") as wav:
            self.assertEqual((wav.getnchannels(), wav.getframerate(), wav.getsampwidth(),
                              wav.getnframes()), (2, SAMPLE_RATE, 2, TOTAL_FRAMES))
        assert_reference_export(self, CONFORMANCE_DIR, run.returncode, run.stdout, run.stderr,
                                run.directory)

    def assertFailedCleanly(self, run):
        self.assertEqual(run.returncode, 1, run.describe())
        self.assertEqual(run.stderr, cannot_write(run.reason))
        self.assertEqual(run.stdout, BANNER + WRITING, "no \"Done.\" after a failed export")
        self.assertEqual(os.listdir(run.directory), [WAV_NAME], "a temporary file was left")

    def assertSurvived(self, run):
        with open(run.path, "rb") as f:
            self.assertEqual(f.read(), run.old, "the existing file was changed")

    def test_an_existing_file_is_replaced_with_mode_0666_less_the_umask(self):
        run = RUNS["replace"]
        self.assertSucceeded(run)
        self.assertEqual(stat.S_IMODE(os.stat(run.path).st_mode), 0o640)

    def test_a_symbolic_link_is_replaced_not_followed_with_stdout_closed(self):
        # Nothing printed may have gone into the file (the reference digest shows it).
        run = RUNS["link"]
        self.assertSucceeded(run)
        with open(run.target, "rb") as f:
            self.assertEqual(f.read(), b"the link's target\n")

    def test_a_broken_pipe_on_stdout_does_not_stop_the_export(self):
        self.assertSucceeded(RUNS["pipe"])

    def test_standard_output_past_the_file_size_limit_does_not_stop_the_export(self):
        for name in ("big_log", "big_log_efbig"):
            with self.subTest(name):
                self.assertSucceeded(RUNS[name])

    def test_an_unwritable_directory_fails_and_keeps_the_existing_file(self):
        run = RUNS["unwritable"]
        self.assertFailedCleanly(run)
        self.assertSurvived(run)

    def test_a_write_failing_midway_fails_and_keeps_the_existing_file(self):
        run = RUNS["size_limit"]
        self.assertFailedCleanly(run)
        self.assertSurvived(run)

    def test_a_failed_rename_removes_the_complete_temporary_file(self):
        run = RUNS["rename"]
        self.assertFailedCleanly(run)
        self.assertEqual(os.listdir(run.path), ["inside"])


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
