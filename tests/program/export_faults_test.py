"""The export's promises where they are hardest to keep.

- Every way it can fail, on both of its paths (the render on threads of its own while the
  main thread writes, and pinned to one CPU, where the main thread renders and writes between
  blocks) and on file systems with unnamed files (a tmpfs, an ext4 image) and without (bindfs):
  a file size limit, an unwritable directory, a rename that fails, an append-only directory
  (where no name could be taken back), a flush of the data or of the directory that fails (the
  calls made to fail with strace's fault injection), and too little memory at every limit at
  which it runs out. Each gives status 1, one line on standard error, no "Done.", the old file
  as it was and nothing beside it.
- A power cut right after "Done.": the disk (the loop device's backing file) copied at once,
  before anything else flushes it, holds the new file whole, on an ext4 without its flush on
  rename (noauto_da_alloc) and on XFS, replacing an old file or not.
- A disk that fails when the file is written back to it (an ext4 image on a tmpfs that fills):
  the writes themselves succeed, the flush does not, and the export fails as any other.

Mounting needs root: where a file system cannot be had, its cases are left out and the test
reports itself skipped (status 77) after the others.

Called as: export_faults_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""
import contextlib
import ctypes
import errno
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from file_systems import mount_ext4, mount_three_kinds, mount_tmpfs, mount_xfs, run_tool
from piped_run import PipedRun
from program_common import (BANNER, DONE, RUN_SECONDS, WAV_NAME, WRITING, as_nobody,
                            cannot_write, left_out, main, runnable_copy, wav_mismatch)

PROGRAM = None
CONFORMANCE_DIR = None
OLD_EXPORT = b"an export that must survive\n"
NEW_EXPORT = object()  # what assert_failed_cleanly expects where the new file stays
OUT_OF_MEMORY = b"pelloquin: out of memory\n"
AT_FDCWD, RENAME_EXCHANGE = -100, 2
FILE_SIZE_LIMIT = 1 << 20  # the header and some of the samples fit, the rest does not
# The render on threads of its own, or on the main thread between the writes.
CPUS = ("all", "one")
# Address-space limits for the sweep: from one at which the program cannot even load, in
# steps that each land memory's running out somewhere else in the export, until this many
# limits in a row let every run finish.
SMALLEST_ADDRESS_SPACE_KB = 60_000
ADDRESS_SPACE_STEP_KB = 3_000
LARGEST_ADDRESS_SPACE_KB = 400_000
RUNS_AT_ONCE = 4
LIMITS_ALL_DONE_TO_END = 3
# What a tmpfs under the failing disk leaves free for the export once the image's own file
# system and the old file are in it: far less than the 37.5 MB the export writes.
FAILING_DISK_ROOM = 16 << 20
# An ext4 image with room for two exports, for the power cuts.
POWER_CUT_IMAGE_BYTES = 128 << 20


def one_cpu():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def pinned(cpu):
    def pin():
        os.sched_setaffinity(0, {cpu})
    return pin


def chained(*steps):
    def run_all():
        for step in steps:
            step()
    return run_all


def on_cpus(cpus, then=None):
    """For the child: the CPUs of the case, then what else it must set."""
    def prepare():
        if cpus == "one":
            one_cpu()
        if then:
            then()
    return prepare


def file_size_limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the program must ignore it itself


def address_space(kilobytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kilobytes * 1024, kilobytes * 1024))
    return limit


def injected(call, error):
    """The command made to see the first `call` fail with `error` (strace's fault
    injection, on that call alone)."""
    def wrap(command):
        return ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null",
                "-e", f"trace={call}", "-e", f"inject={call}:error={error}:when=1", *command]
    return wrap


def as_nobody_wrap(command):
    return as_nobody(command)


def set_append_only(directory, on):
    flag = "+a" if on else "-a"
    run = run_tool(["chattr", flag, directory])
    return run.returncode == 0, run.stderr.strip()


def exchanges_names(directory):
    """Whether the file system can exchange two names in one step (renameat2's
    RENAME_EXCHANGE), by which the export keeps the old file until the new name is on the
    disk."""
    first, second = os.path.join(directory, "first"), os.path.join(directory, "second")
    for path in (first, second):
        with open(path, "wb"):
            pass
    libc = ctypes.CDLL(None, use_errno=True)
    exchanged = libc.renameat2(AT_FDCWD, first.encode(), AT_FDCWD, second.encode(),
                               RENAME_EXCHANGE) == 0
    for path in (first, second):
        os.unlink(path)
    return exchanged


def syncfs(directory):
    """The file system of directory flushed to its disk: what was there before the test's
    export is there after a power cut too."""
    run_tool(["sync", "-f", directory])


class ExportFaults(unittest.TestCase):
    def setUp(self):
        self.runs = 0

    def new_directory(self, parent, old=OLD_EXPORT):
        """A directory of the case's own under parent, holding the old export (unless old
        is None), open to every user."""
        self.runs += 1
        directory = os.path.join(parent, f"run-{self.runs}")
        os.mkdir(directory)
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        if old is not None:
            with open(os.path.join(directory, WAV_NAME), "wb") as f:
                f.write(old)
        return directory

    def export(self, directory, cpus, prepare=None, wrap=None):
        command = [PROGRAM_COPY, "-wav"]
        if wrap:
            command = wrap(command)
        return subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL,
                              capture_output=True, preexec_fn=on_cpus(cpus, prepare),
                              timeout=RUN_SECONDS)

    def assert_failed_cleanly(self, result, directory, line, old=OLD_EXPORT):
        """Status 1, the one line, no "Done.", the old file (if any) as it was and nothing
        beside it; NEW_EXPORT for old: the new file whole in its place."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(result.stderr, (line,) if isinstance(line, bytes) else line)
        self.assertIn(result.stdout, (BANNER, BANNER + WRITING), "no \"Done.\" after a failure")
        if old is None:
            self.assertEqual(os.listdir(directory), [], "a file was left")
            return
        self.assertEqual(os.listdir(directory), [WAV_NAME], "a temporary file was left")
        if old is NEW_EXPORT:
            self.assertIsNone(wav_mismatch(os.path.join(directory, WAV_NAME), CONFORMANCE_DIR))
            return
        with open(os.path.join(directory, WAV_NAME), "rb") as f:
            self.assertEqual(f.read(), old, "the existing file was changed")

    def assert_exported(self, result, directory):
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, BANNER + WRITING + DONE)
        self.assertEqual(os.listdir(directory), [WAV_NAME], "a temporary file was left")
        self.assertIsNone(wav_mismatch(os.path.join(directory, WAV_NAME), CONFORMANCE_DIR))

    def test_each_failure_on_each_path_keeps_the_old_file_and_leaves_nothing(self):
        # On a file system that cannot exchange two names (bindfs), a directory that cannot be
        # flushed after the rename finds the old file replaced already: the new one, whole,
        # stays, and the failure is still reported.
        eio = cannot_write(os.strerror(errno.EIO))
        cases = {
            # name: (how the run is started, the line it must end with)
            "file size limit": (dict(prepare=file_size_limit), cannot_write(os.strerror(errno.EFBIG))),
            "unwritable directory": (dict(wrap=as_nobody_wrap), cannot_write(os.strerror(errno.EACCES))),
            "append-only directory": (dict(), cannot_write(os.strerror(errno.EPERM))),
            "data flush fails": (dict(wrap=injected("fdatasync", "EIO")), eio),
            "directory flush fails": (dict(wrap=injected("fsync", "EIO")), eio),
        }
        for file_system, (root, _) in FILE_SYSTEMS.items():
            for cpus in CPUS:
                for name, (how, line) in cases.items():
                    with self.subTest(file_system=file_system, cpus=cpus, case=name):
                        directory = self.new_directory(root)
                        if name == "append-only directory":
                            done, why = set_append_only(directory, True)
                            if not done:
                                # FUSE has no inode flags: no such directory there.
                                if file_system != "fuse":
                                    left_out(f"an append-only directory on {file_system}: {why}")
                                continue
                            self.addCleanup(set_append_only, directory, False)
                        result = self.export(directory, cpus, **how)
                        replaced = name == "directory flush fails" and not EXCHANGES[file_system]
                        self.assert_failed_cleanly(result, directory, line,
                                                   old=NEW_EXPORT if replaced else OLD_EXPORT)

    def test_a_failed_flush_where_no_file_was_leaves_no_file(self):
        for file_system, (root, _) in FILE_SYSTEMS.items():
            for cpus in CPUS:
                with self.subTest(file_system=file_system, cpus=cpus):
                    directory = self.new_directory(root, old=None)
                    result = self.export(directory, cpus, wrap=injected("fsync", "EIO"))
                    self.assert_failed_cleanly(result, directory,
                                               cannot_write(os.strerror(errno.EIO)), old=None)

    def test_a_failed_rename_removes_the_whole_temporary_file(self):
        # The whole file is written and flushed, then the name turns out to be a directory's.
        for file_system, (root, _) in FILE_SYSTEMS.items():
            for cpus in CPUS:
                with self.subTest(file_system=file_system, cpus=cpus):
                    directory = self.new_directory(root, old=None)
                    os.mkdir(os.path.join(directory, WAV_NAME))
                    result = self.export(directory, cpus)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, cannot_write(os.strerror(errno.EISDIR)))
                    self.assertEqual(result.stdout, BANNER + WRITING)
                    self.assertEqual(os.listdir(directory), [WAV_NAME], "a temporary file was left")

    def memory_verdict(self, kilobytes, run):
        """What is wrong with an export under a memory limit, or None: the whole file and
        "Done.", or "out of memory" with the old file as it was and nothing else."""
        code, stdout, stderr = run.process.returncode, run.output(), run.errors()
        left = sorted(os.listdir(run.cwd))
        try:
            with open(os.path.join(run.cwd, WAV_NAME), "rb") as f:
                kept = f.read() == OLD_EXPORT
        except OSError:
            kept = False
        where = f"at {kilobytes} KB: status {code}, stderr {stderr[:200]!r}, files {left}"
        # Runs the kernel or the loader could not start at all.
        if (code == -signal.SIGSEGV and stdout == b"" and stderr == b"") or \
                (code == 127 and b"loading shared libraries" in stderr):
            return None if kept and left == [WAV_NAME] else where
        if code == 0:
            if stdout != BANNER + WRITING + DONE or stderr or left != [WAV_NAME]:
                return where
            mismatch = wav_mismatch(os.path.join(run.cwd, WAV_NAME), CONFORMANCE_DIR)
            return None if mismatch is None else f"{where}: {mismatch}"
        if code == 1 and stderr == OUT_OF_MEMORY and stdout in (BANNER, BANNER + WRITING) \
                and left == [WAV_NAME] and kept:
            return None
        return where

    def test_out_of_memory_at_every_limit_on_each_path(self):
        # One run at each limit, a few limits at once (each run on one CPU of its own where
        # the case pins it), upwards until the runs of a few limits in a row all succeed.
        cpu_list = sorted(os.sched_getaffinity(0))
        for file_system, (root, _) in FILE_SYSTEMS.items():
            for cpus in CPUS:
                with self.subTest(file_system=file_system, cpus=cpus):
                    faults, in_the_export, done_in_a_row = [], 0, 0
                    kilobytes = SMALLEST_ADDRESS_SPACE_KB
                    while done_in_a_row < LIMITS_ALL_DONE_TO_END and kilobytes < LARGEST_ADDRESS_SPACE_KB:
                        runs = []
                        for i in range(RUNS_AT_ONCE):
                            limit = kilobytes + i * ADDRESS_SPACE_STEP_KB
                            pin = on_cpus("all", pinned(cpu_list[i % len(cpu_list)])) if cpus == "one" \
                                else on_cpus("all")
                            runs.append((limit, PipedRun([PROGRAM_COPY, "-wav"], None, self.new_directory(root),
                                                         preexec_fn=chained(pin, address_space(limit)))))
                        for limit, run in runs:
                            self.assertIsNotNone(run.wait(RUN_SECONDS), f"the export at {limit} KB hung")
                            faults += filter(None, [self.memory_verdict(limit, run)])
                            done_in_a_row = done_in_a_row + 1 if run.process.returncode == 0 else 0
                            in_the_export += run.output() == BANNER + WRITING and run.process.returncode == 1
                            run.close()
                            shutil.rmtree(run.cwd)  # room for the next runs' files
                        kilobytes += RUNS_AT_ONCE * ADDRESS_SPACE_STEP_KB
                    self.assertEqual(faults, [])
                    self.assertEqual(done_in_a_row >= LIMITS_ALL_DONE_TO_END, True,
                                     f"memory still ran out at {kilobytes} KB")
                    self.assertGreater(in_the_export, 0, "memory never ran out once the file was open")

    def test_a_power_cut_right_after_done_keeps_the_new_file(self):
        # The image is copied the moment the export has ended: what the disk holds then is
        # what a power cut would leave. The file system's own timers flush nothing first:
        # ext4 commits its journal every 10 minutes here, XFS its log every 30 s.
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        root = tempfile.mkdtemp(prefix="pelloquin-power-", dir=ROOT)
        # Room for both cases: blocks freed stay taken until the journal commits.
        disks = {"ext4 without its flush on rename":
                 mount_ext4(stack, root, "ext4", ["noauto_da_alloc", "commit=600"],
                            size=POWER_CUT_IMAGE_BYTES),
                 "xfs": mount_xfs(stack, root, "xfs")}
        for name, (mounted_at, image) in disks.items():
            if mounted_at is None:
                continue
            for old in (OLD_EXPORT, None):
                with self.subTest(file_system=name, replacing=old is not None):
                    directory = self.new_directory(mounted_at, old)
                    syncfs(directory)
                    result = self.export(directory, "all")
                    copy = f"{image}.{self.runs}.copy"
                    copied = run_tool(["cp", "--sparse=always", image, copy])
                    self.assertEqual(copied.returncode, 0, copied.stderr)
                    self.assert_exported(result, directory)
                    after = self.after_power_cut(stack, root, copy, "xfs" in name)
                    found = os.path.join(after, os.path.basename(directory))
                    self.assertEqual(os.listdir(found), [WAV_NAME], "not the new file alone")
                    self.assertIsNone(wav_mismatch(os.path.join(found, WAV_NAME), CONFORMANCE_DIR),
                                      "the new file after a power cut")

    def after_power_cut(self, stack, root, copy, xfs):
        """The copy of a disk mounted as the machine would after a power cut: its journal
        (or log) replayed. A copy of an XFS has the mounted one's identity."""
        self.runs += 1
        directory = os.path.join(root, f"after-{self.runs}")
        os.mkdir(directory)
        options = "loop,nouuid" if xfs else "loop"
        mounted = run_tool(["mount", "-o", options, copy, directory])
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        stack.callback(run_tool, ["umount", "-l", directory])
        return directory

    def test_a_disk_that_fails_at_writeback_fails_the_export(self):
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                stack = contextlib.ExitStack()
                self.addCleanup(stack.close)
                root = tempfile.mkdtemp(prefix="pelloquin-failing-", dir=ROOT)
                backing = mount_tmpfs(stack, root, "backing", size="96m")
                if backing is None:
                    continue
                mounted_at, image = mount_ext4(stack, root, "ext4", image_dir=backing)
                if mounted_at is None:
                    continue
                directory = self.new_directory(mounted_at)
                syncfs(directory)
                used = shutil.disk_usage(backing).used
                shrunk = run_tool(["mount", "-o", f"remount,size={used + FAILING_DISK_ROOM}", backing])
                self.assertEqual(shrunk.returncode, 0, shrunk.stderr)
                result = self.export(directory, cpus)
                self.assert_failed_cleanly(result, directory,
                                           (cannot_write(os.strerror(errno.EIO)),
                                            cannot_write(os.strerror(errno.ENOSPC))))


def setUpModule():
    global STACK, ROOT, FILE_SYSTEMS, PROGRAM_COPY, EXCHANGES
    STACK = contextlib.ExitStack()
    ROOT = tempfile.mkdtemp(prefix="pelloquin-faults-")
    os.chmod(ROOT, 0o755)  # for the runs as nobody
    STACK.callback(shutil.rmtree, ROOT, ignore_errors=True)
    try:
        for tool in ("strace", "chattr"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is needed (scripts/setup.sh test installs it)")
        bin_folder = os.path.join(ROOT, "bin")
        os.mkdir(bin_folder)
        PROGRAM_COPY = runnable_copy(PROGRAM, bin_folder)  # for the runs as nobody
        FILE_SYSTEMS = mount_three_kinds(STACK, ROOT)
        EXCHANGES = {name: exchanges_names(root) for name, (root, _) in FILE_SYSTEMS.items()}
    except BaseException:
        STACK.close()
        raise


def tearDownModule():
    STACK.close()


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
