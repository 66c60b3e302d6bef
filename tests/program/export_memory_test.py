"""The WAV export's peak memory: `pelloquin -wav` holds at most 70 MB at its peak with the
render on every CPU it may use, and 46 MB on a single one (the kernel's account of the
process, as `/usr/bin/time -v` shows it), and writes the reference file either way. On a
disk that takes the writes slowly, the render waits for the writing rather than hold what
it has rendered: the peak stays within the lead it is allowed of that on a fast file system.

Usage: export_memory_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import contextlib
import os
import subprocess
import sys
import tempfile
import time
import unittest

from file_systems import mount_slow_ext4, mount_tmpfs
from program_common import RUN_SECONDS, WAV_BYTES, assert_reference_export, main, wait_until

PROGRAM = None
CONFORMANCE_DIR = None
# The bounds, in the KiB the kernel counts. The whole tune as floats is 75 MB, but the
# export gives back what it has written, whether it writes beside a render on other CPUs or
# between the blocks of a render on its own one. Beside a render on 2 to 15 CPUs it peaks at
# 58 to 60 MB on the development machine, also four exports at once on four CPUs (the render's
# six sets of block data and its mix ring are most of it); on one CPU at 34 MB. An export that
# gives nothing back peaks at 131 and 107 MB, and one that held half the tune would pass 95 and
# 70. The margins, 10 MB beside a render (a writer that falls behind it on a busy machine) and
# 12 MB on one CPU, are each under a sixth of the tune.
PEAK_RSS_KIB = {"all": 70 * 1024, "one": 46 * 1024}
# How far the render on other CPUs may run ahead of the writing: 8 chunks of 65,536 frames,
# 8 bytes a frame as floats (app/wav_export.cpp). On a slow disk the export peaks at most
# this much above its peak on a tmpfs, where the writer keeps up, and a margin: the block
# stored beyond the lead, the chunk being converted, and the kernel's count from one run to
# the next (the exports of one build on one disk peak within 0.5 MB of each other). A render
# that ignored the lead would peak 25 to 60 MB above.
RENDER_LEAD_KIB = 8 * 65_536 * 8 // 1024
LEAD_MARGIN_KIB = 1536
# The slow disk's writes, in bytes a second: the tune's file takes about 2.3 s to reach it,
# seven times the render on every CPU of the development machine.
SLOW_DISK_BYTES_PER_SECOND = 16 << 20


def one_cpu():
    """For the child: the first CPU it may run on, and no other."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def reaped(process):
    """wait4's status and rusage once the process has ended; None while it runs."""
    pid, status, usage = os.wait4(process.pid, os.WNOHANG)
    if pid == 0:
        return None
    process.returncode = 0  # reaped here: Popen must not wait for it again
    return status, usage


class ExportMemory(unittest.TestCase):
    def export(self, preexec_fn, within=None):
        """Runs the export in a new directory (in `within`, by default the system's place for
        temporary files), checks it wrote the reference file, and returns its peak RSS in KiB
        and its wall time in seconds."""
        with tempfile.TemporaryDirectory(prefix="pelloquin-memory-", dir=within) as directory, \
                tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            started = time.monotonic()
            process = subprocess.Popen([PROGRAM, "-wav"], cwd=directory, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, preexec_fn=preexec_fn)
            try:
                status, usage = wait_until(lambda: reaped(process), RUN_SECONDS,
                                           f"end of the export in {directory}", interval=0.02)
            finally:
                if process.returncode is None:
                    process.kill()
                    process.wait()
            took = time.monotonic() - started
            out.seek(0)
            err.seek(0)
            assert_reference_export(self, CONFORMANCE_DIR, os.waitstatus_to_exitcode(status),
                                    out.read(), err.read(), directory)
            return usage.ru_maxrss, took

    def test_the_export_peaks_under_its_bound(self):
        for cpus, preexec_fn in (("all", None), ("one", one_cpu)):
            with self.subTest(cpus=cpus):
                peak, _ = self.export(preexec_fn)
                self.assertLessEqual(peak, PEAK_RSS_KIB[cpus],
                                     f"peak RSS {peak / 1024:.1f} MB, the render on {cpus} CPU(s)")

    def test_a_slow_disk_holds_the_render_to_the_pace_of_the_writing(self):
        with tempfile.TemporaryDirectory(prefix="pelloquin-slow-disk-") as root, \
                contextlib.ExitStack() as stack:
            fast, slow = mount_tmpfs(stack, root), mount_slow_ext4(stack, root, SLOW_DISK_BYTES_PER_SECOND)
            if fast is None or slow is None:
                self.skipTest("a tmpfs and a slow disk need root, the loop device and cgroup v1's blkio")
            for cpus, preexec_fn in (("all", None), ("one", one_cpu)):
                with self.subTest(cpus=cpus):
                    fast_peak, _ = self.export(preexec_fn, within=fast)
                    slow_peak, took = self.export(preexec_fn, within=slow)
                    # Else the writing kept up with the render here too, and nothing was shown.
                    self.assertGreater(took, 0.8 * WAV_BYTES / SLOW_DISK_BYTES_PER_SECOND,
                                       "the slow disk took the file faster than its limit")
                    lead = 0 if cpus == "one" else RENDER_LEAD_KIB
                    self.assertLessEqual(slow_peak, fast_peak + lead + LEAD_MARGIN_KIB,
                                         f"peak RSS {slow_peak / 1024:.1f} MB on the slow disk, "
                                         f"{fast_peak / 1024:.1f} MB on a tmpfs, the render on {cpus} CPU(s)")
                    self.assertLessEqual(slow_peak, PEAK_RSS_KIB[cpus])


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
