"""The install step: `cmake --install` into a staging folder (DESTDIR), as a package build
does, then the installed program and manual page as a user meets them.

Called as: install_test.py PATH_TO_pelloquin CONFORMANCE_DIR, with PELLOQUIN_BUILD_DIR the
build folder to install from.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from program_common import BANNER, DONE, WAV_NAME, WRITING, reference_digest, sha256_of

REFERENCE_DIGEST = None
BUILD_DIR = None
PREFIX = "/opt/pelloquin-test"
STAGE = None


def setUpModule():
    global STAGE
    STAGE = tempfile.mkdtemp(prefix="pelloquin-install-")
    env = dict(os.environ, DESTDIR=os.path.join(STAGE, "root"))
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", PREFIX], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)


def tearDownModule():
    shutil.rmtree(STAGE)


def installed(path):
    return os.path.join(STAGE, "root", PREFIX.lstrip("/"), path)


class Install(unittest.TestCase):
    def test_the_prefix_under_destdir_holds_the_program_and_the_page_and_nothing_else(self):
        found = sorted(os.path.relpath(os.path.join(folder, name), os.path.join(STAGE, "root"))
                       for folder, _, names in os.walk(os.path.join(STAGE, "root"))
                       for name in names)
        prefix = PREFIX.lstrip("/")
        self.assertEqual(found, [f"{prefix}/bin/pelloquin",
                                 f"{prefix}/share/man/man1/pelloquin.1"])
        self.assertTrue(os.stat(installed("bin/pelloquin")).st_mode & stat.S_IXOTH)

    def test_the_installed_program_writes_the_reference_file(self):
        with tempfile.TemporaryDirectory() as empty:
            run = subprocess.run([installed("bin/pelloquin"), "-wav"], cwd=empty,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(run.stdout, BANNER + WRITING + DONE)
            self.assertEqual(os.listdir(empty), [WAV_NAME])
            self.assertEqual(sha256_of(os.path.join(empty, WAV_NAME)), REFERENCE_DIGEST)

    def test_the_manual_page_passes_the_formatters_checks(self):
        page = installed("share/man/man1/pelloquin.1")
        for command in (["groff", "-man", "-ww", "-z", page], ["mandoc", "-T", "lint", page]):
            with self.subTest(formatter=command[0]):
                if shutil.which(command[0]) is None:
                    self.fail(f"{command[0]} is needed (scripts/setup.sh test installs it)")
                run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=60)
                self.assertEqual((run.returncode, run.stdout + run.stderr), (0, b""))

    def test_the_manual_page_renders_its_sections(self):
        if shutil.which("groff") is None:
            self.fail("groff is needed (scripts/setup.sh test installs it)")
        text = subprocess.run(["groff", "-man", "-T", "ascii", "-P", "-cbou",
                               installed("share/man/man1/pelloquin.1")],
                              stdin=subprocess.DEVNULL, capture_output=True, check=True,
                              timeout=60).stdout.decode()
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS",
                        "ENVIRONMENT", "DIAGNOSTICS", "EXAMPLES"):
            self.assertIn(f"\n{heading}\n", text)
        for line in BANNER.decode().splitlines():
            self.assertIn(line, text, "the banner as the program prints it")


if __name__ == "__main__":
    BUILD_DIR = os.environ["PELLOQUIN_BUILD_DIR"]
    REFERENCE_DIGEST = reference_digest(sys.argv[2], WAV_NAME)
    unittest.main(argv=sys.argv[:1])
