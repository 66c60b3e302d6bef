"""The WAV export's peak memory: `pelloquin -wav` holds at most 56 MB at its peak (the
kernel's account of the process, as `/usr/bin/time -v` shows it), with the render on every
CPU it may use and on a single one, and writes the reference file either way.

Usage: export_memory_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

from program_common import assert_reference_export, main

PROGRAM = None
CONFORMANCE_DIR = None
# The bound, in the KiB the kernel counts. The whole tune as floats is 75 MB, but the export
# gives back what it has written, whether it writes beside a render on other CPUs or between
# the blocks of a render on its own one: it peaks at 38 to 41 MB on the development machine,
# on one, two or all of its 15 CPUs, where an export that gives nothing back peaks at 108 MB
# and one that held half the tune would pass 70. The margin, 15 MB (a fifth of the tune),
# is for a writer that falls behind the render on a busy machine.
PEAK_RSS_KIB = 56 * 1024


def one_cpu():
    """For the child: the first CPU it may run on, and no other."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


class ExportMemory(unittest.TestCase):
    def export(self, preexec_fn):
        """Runs the export in a directory of its own; its output and peak RSS in KiB."""
        with tempfile.TemporaryDirectory(prefix="pelloquin-memory-") as directory, \
                tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([PROGRAM, "-wav"], cwd=directory, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, preexec_fn=preexec_fn)
            try:
                _, status, usage = os.wait4(process.pid, 0)
            finally:
                process.returncode = 0  # reaped here: Popen must not wait for it again
            out.seek(0)
            err.seek(0)
            assert_reference_export(self, CONFORMANCE_DIR, os.waitstatus_to_exitcode(status),
                                    out.read(), err.read(), directory)
            return usage.ru_maxrss

    def test_the_export_peaks_under_56_mb(self):
        for cpus, preexec_fn in (("all", None), ("one", one_cpu)):
            with self.subTest(cpus=cpus):
                peak = self.export(preexec_fn)
                self.assertLessEqual(peak, PEAK_RSS_KIB, f"peak RSS {peak / 1024:.1f} MB")


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
