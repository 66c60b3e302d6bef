"""The install step: `cmake --install` into a staging folder (DESTDIR), as a package build
does, then the installed program and manual page as a user meets them; and `make install`
with PREFIX and DESTDIR, from a build of its own.

Called as: install_test.py PATH_TO_pelloquin CONFORMANCE_DIR, with PELLOQUIN_BUILD_DIR the
build folder to install from.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from program_common import BANNER, RUN_SECONDS, assert_reference_export, main

CONFORMANCE_DIR = None
BUILD_DIR = None
PREFIX = "/opt/pelloquin-test"
STAGE = None


SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def install_into(destdir):
    env = dict(os.environ, DESTDIR=destdir)
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", PREFIX], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)


def plain(text):
    """Text as it reads, whatever the markup: one case, single spaces, no final period."""
    return " ".join(text.replace("`", "").split()).lower().rstrip(".")


def files_below(folder):
    return sorted(os.path.relpath(os.path.join(parent, name), folder)
                  for parent, _, names in os.walk(folder) for name in names)


def setUpModule():
    global STAGE
    STAGE = tempfile.mkdtemp(prefix="pelloquin-install-")
    install_into(os.path.join(STAGE, "root"))


def tearDownModule():
    shutil.rmtree(STAGE)


def installed(path):
    return os.path.join(STAGE, "root", PREFIX.lstrip("/"), path)


class Install(unittest.TestCase):
    def test_the_prefix_under_destdir_holds_the_program_and_the_page_and_nothing_else(self):
        found = files_below(os.path.join(STAGE, "root"))
        prefix = PREFIX.lstrip("/")
        self.assertEqual(found, [f"{prefix}/bin/pelloquin",
                                 f"{prefix}/share/man/man1/pelloquin.1"])
        self.assertTrue(os.stat(installed("bin/pelloquin")).st_mode & stat.S_IXOTH)

    def test_uninstall_removes_exactly_what_install_put_there(self):
        # Beside files of someone else's in the same folders; run twice, the second time
        # there is nothing left to remove.
        with tempfile.TemporaryDirectory(prefix="pelloquin-uninstall-") as destdir:
            prefix = os.path.join(destdir, PREFIX.lstrip("/"))
            others = ["bin/other-program", "share/man/man1/other-program.1"]
            for other in others:
                os.makedirs(os.path.dirname(os.path.join(prefix, other)), exist_ok=True)
                with open(os.path.join(prefix, other), "w") as f:
                    f.write("not ours\n")
            install_into(destdir)
            for _ in range(2):
                run = subprocess.run(["make", "-s", "-C", SOURCE_DIR, "uninstall",
                                      "BUILD_DIR=" + BUILD_DIR, "DESTDIR=" + destdir],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(files_below(prefix), others)

    def test_the_installed_program_writes_the_reference_file(self):
        with tempfile.TemporaryDirectory() as empty:
            run = subprocess.run([installed("bin/pelloquin"), "-wav"], cwd=empty,
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=RUN_SECONDS)
            assert_reference_export(self, CONFORMANCE_DIR, run.returncode, run.stdout,
                                    run.stderr, empty)

    def test_make_install_honours_prefix_and_destdir(self):
        # As the README has it: `make install PREFIX=/usr DESTDIR=/tmp/stage`. The build is
        # one of its own (the program alone): make configures it with the prefix.
        with tempfile.TemporaryDirectory(prefix="pelloquin-make-install-") as folder:
            build, stage = os.path.join(folder, "build"), os.path.join(folder, "stage")
            subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DPELLOQUIN_TESTS=OFF"],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
            run = subprocess.run(["make", "-s", "-C", SOURCE_DIR, "install", "SETUP=no",
                                  "JOBS=4", "BUILD_DIR=" + build, "PREFIX=/usr",
                                  "DESTDIR=" + stage], stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=600)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(files_below(stage), ["usr/bin/pelloquin",
                                                  "usr/share/man/man1/pelloquin.1"])

    def test_the_manual_page_passes_the_formatters_checks(self):
        page = installed("share/man/man1/pelloquin.1")
        for command in (["groff", "-man", "-ww", "-z", page], ["mandoc", "-T", "lint", page]):
            with self.subTest(formatter=command[0]):
                if shutil.which(command[0]) is None:
                    self.fail(f"{command[0]} is needed (scripts/setup.sh test installs it)")
                run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=60)
                self.assertEqual((run.returncode, run.stdout + run.stderr), (0, b""))

    def test_the_manual_pages_exit_statuses_are_the_readmes(self):
        if shutil.which("groff") is None:
            self.fail("groff is needed (scripts/setup.sh test installs it)")
        # One line per paragraph and no hyphens: the page's words as written.
        text = subprocess.run(["groff", "-man", "-T", "ascii", "-P", "-cbou", "-rLL=1000n",
                               "-rHY=0", installed("share/man/man1/pelloquin.1")],
                              stdin=subprocess.DEVNULL, capture_output=True, check=True,
                              timeout=60).stdout.decode()
        section = text.split("\nEXIT STATUS\n", 1)[1]
        section = re.split(r"\n(?=\S)", section, maxsplit=1)[0]
        in_page = {status: plain(words)
                   for status, words in re.findall(r"^ +(\d+) {2,}(\S.*)$", section, re.M)}
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read().split("\n### Exit status\n", 1)[1].split("\n#", 1)[0]
        in_readme = {status: plain(words)
                     for status, words in re.findall(r"^\| (\d+) \| (.*) \|$", readme, re.M)}
        self.assertEqual(sorted(in_page), ["0", "1", "70"])
        self.assertEqual(in_page, in_readme)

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
    CONFORMANCE_DIR = sys.argv[2]
    main()
