"""The job-control shell that the terminal tests run the program under (terminal_run.py):
each job it starts is the terminal's foreground job, however the processes are scheduled,
and a job it cannot start fails the test with the reason.

Usage: terminal_run_test.py PATH_TO_pelloquin CONFORMANCE_DIR (neither is used: the jobs
here are small scripts of the test's own)
"""

import os
import sys
import tempfile
import unittest

from program_common import main
from terminal_run import TerminalRun

# A job that succeeds only as the leader of its process group, and that group the
# terminal's foreground group: what an interactive shell makes of every job it starts.
FOREGROUND_CHECK = """#!/bin/sh
read pid comm state ppid pgrp session tty tpgid rest < /proc/$$/stat
[ "$pgrp" = "$$" ] && [ "$tpgid" = "$$" ]
"""
# Starts at once, several at a time on two CPUs: the shell, its job and the test then
# contend for the processors, and each start's order of exec and setpgid varies. Before the
# job waited for its shell, about one start in seventy failed here so.
PARALLEL_RUNS = 8
STARTS_PER_RUN = 150
START_SECONDS = 10


def write_script(path, text, mode):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class JobShell(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-jobs-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name
        self.check = os.path.join(self.dir, "foreground-check")
        write_script(self.check, FOREGROUND_CHECK, 0o755)

    def run_job(self, program):
        run = TerminalRun(program, {"PATH": os.defpath}, self.dir)
        try:
            if run.wait(START_SECONDS) is None:
                raise AssertionError("the job did not end")
            return run.status
        finally:
            run.close()

    def test_a_job_that_cannot_start_fails_with_the_reason(self):
        not_executable = os.path.join(self.dir, "not-executable")
        write_script(not_executable, FOREGROUND_CHECK, 0o644)
        for program, reason in ((os.path.join(self.dir, "missing"), os.strerror(2)),
                                (not_executable, os.strerror(13))):
            with self.subTest(reason):
                with self.assertRaisesRegex(RuntimeError, "could not start .*" + reason):
                    TerminalRun(program, {}, self.dir)

    def test_each_job_is_the_foreground_job_however_it_is_scheduled(self):
        two_cpus = set(sorted(os.sched_getaffinity(0))[:2])
        children = []
        for _ in range(PARALLEL_RUNS):
            child = os.fork()
            if child == 0:
                failures = 0
                try:
                    os.sched_setaffinity(0, two_cpus)
                    for _ in range(STARTS_PER_RUN):
                        try:
                            failures += self.run_job(self.check) != 0
                        except Exception as error:  # noqa: BLE001 (counted, then reported)
                            failures += 1
                            print("a start failed: %s" % error, file=sys.stderr)
                finally:
                    os._exit(min(failures, 100))
            children.append(child)
        failed = sum(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) for child in children)
        self.assertEqual(failed, 0, "starts that were not the foreground job or failed, of %d"
                         % (PARALLEL_RUNS * STARTS_PER_RUN))


if __name__ == "__main__":
    main()
