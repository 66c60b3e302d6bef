"""The WAV export of another build of the program (another compiler, another CPU
architecture run under an emulator): it must write the very bytes of the reference.

Called as: same_bytes_test.py CONFORMANCE_DIR [--one-cpu] [--built-by TEXT] -- COMMAND...
COMMAND runs the program, its last word the program's file (for example `qemu-aarch64 -L
/usr/aarch64-linux-gnu pelloquin`); the test adds -wav and runs it in an empty directory.
With --built-by, the compiler's mark in the file (as "clang version") must be TEXT, so that a
build by another compiler cannot pass for this one. With --one-cpu it runs pinned to one
CPU, so that the program renders on its main thread and starts no other. A failed run leaves
its directory behind, for a look at what it wrote.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "program"))
from program_common import WAV_NAME, assert_reference_export, main

RUN_SECONDS = 900  # an emulated aarch64 run: some 130 s on an idle core, 315 s on a busy one

ARGS = None


def one_cpu():
    """taskset's arguments for the first CPU this process may run on."""
    return ["taskset", "-c", str(min(os.sched_getaffinity(0)))]


class SameBytes(unittest.TestCase):
    def test_program_was_built_by_the_compiler_named(self):
        # Without --built-by there is nothing to check: the emulated build is the aarch64
        # cross compiler's by its architecture alone.
        if ARGS.built_by is not None:
            with open(ARGS.command[-1], "rb") as program:
                marked = ARGS.built_by.encode() in program.read()
            self.assertTrue(marked, f"{ARGS.command[-1]} has no \"{ARGS.built_by}\" in it")

    def test_export_writes_the_reference_file(self):
        command = (one_cpu() if ARGS.one_cpu else []) + ARGS.command + ["-wav"]
        folder = tempfile.mkdtemp(prefix="pelloquin-same-bytes-")
        try:
            result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"no end after {RUN_SECONDS} s: {command} (under qemu-user a program "
                      "that starts a thread hangs; with one CPU the render must start none)")
        assert_reference_export(self, ARGS.conformance, result.returncode, result.stdout,
                                result.stderr, folder)
        shutil.rmtree(folder)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("conformance")
    parser.add_argument("--one-cpu", action="store_true")
    parser.add_argument("--built-by")
    parser.add_argument("command", nargs="+")
    ARGS = parser.parse_args()
    main()
