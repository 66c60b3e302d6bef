"""The WAV export of the Windows build under wine: the same bytes as the Linux build, and a
failed write that says why and leaves the file that was there alone."""
import os
import resource
import sys
import unittest

import wine

EXE, CONFORMANCE, PREFIX = wine.arguments()


def run_export(folder, argv, preexec_fn=None):
    return wine.run([EXE, *argv], folder, wine.environment(PREFIX), 240, preexec_fn)


class WavExport(unittest.TestCase):
    def test_writes_the_reference_file(self):
        with wine.scratch_folder() as folder:
            result = run_export(folder, ["-wav"])
            wine.assert_reference_export(self, CONFORMANCE, result.returncode,
                                         wine.text(result.stdout), result.stderr, folder)

    def test_failed_write_keeps_the_old_file(self):
        # A file size limit far below the WAV's 37.5 MB makes the writes fail midway.
        def limit_file_size():
            wine.ignore_file_size_signal()
            resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))

        with wine.scratch_folder() as folder:
            old = os.path.join(folder, wine.WAV_NAME)
            with open(old, "wb") as existing:
                existing.write(b"the file from before")
            # Letter case does not matter, and arguments after the first are ignored.
            result = run_export(folder, ["-WAV", "extra"], preexec_fn=limit_file_size)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(wine.text(result.stdout), wine.BANNER + wine.WRITING)
            lines = wine.error_lines(result.stderr)
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"^pelloquin: cannot write vardo-pelloquin\.wav: \S")
            self.assertEqual(os.listdir(folder), [wine.WAV_NAME], "a temporary file was left")
            with open(old, "rb") as kept:
                self.assertEqual(kept.read(), b"the file from before")


if __name__ == "__main__":
    wine.main()
