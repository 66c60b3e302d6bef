"""The WAV export's peak memory: `pelloquin -wav` holds at most 70 MB at its peak with the
render on every CPU it may use, and 46 MB on a single one (the kernel's account of the
process, as `/usr/bin/time -v` shows it), and writes the reference file either way.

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
# The bounds, in the KiB the kernel counts. The whole tune as floats is 75 MB, but the
# export gives back what it has written, whether it writes beside a render on other CPUs or
# between the blocks of a render on its own one. Beside a render on 2 to 15 CPUs it peaks at
# 58 to 60 MB on the development machine, also four exports at once on four CPUs (the render's
# six sets of block data and its mix ring are most of it); on one CPU at 34 MB. An export that
# gives nothing back peaks at 131 and 107 MB, and one that held half the tune would pass 95 and
# 70. The margins, 10 MB beside a render (a writer that falls behind it on a busy machine) and
# 12 MB on one CPU, are each under a sixth of the tune.
PEAK_RSS_KIB = {"all": 70 * 1024, "one": 46 * 1024}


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

    def test_the_export_peaks_under_its_bound(self):
        for cpus, preexec_fn in (("all", None), ("one", one_cpu)):
            with self.subTest(cpus=cpus):
                peak = self.export(preexec_fn)
                self.assertLessEqual(peak, PEAK_RSS_KIB[cpus],
                                     f"peak RSS {peak / 1024:.1f} MB, the render on {cpus} CPU(s)")


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
