"""scripts/setup.sh run as a user without root, where nothing can install packages: on this
machine, whose packages the tests' own set-up has installed, it finds them all and leaves
apt alone; against a copy of the machine's package database with packages taken out (dpkg
reads the database that DPKG_ADMINDIR names), it names the missing ones and the command
that installs them in one line, counts a package installed for another architecture alone
as missing (multiarch), and lets an optional tier go with one line that says so.

Called as: setup_script_test.py PATH_TO_pelloquin CONFORMANCE_DIR (both unused)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from program_common import as_nobody, left_out, main, runnable_copy

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                     "setup.sh")
DPKG_DATABASE = "/var/lib/dpkg/status"


def native_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def database_without(entries):
    """The machine's package database less the stanzas of the given (package,
    architecture) pairs."""
    with open(DPKG_DATABASE) as f:
        stanzas = f.read().split("\n\n")
    kept = []
    for stanza in stanzas:
        fields = dict(line.split(": ", 1) for line in stanza.splitlines()
                      if ": " in line and not line.startswith(" "))
        if (fields.get("Package"), fields.get("Architecture")) not in entries:
            kept.append(stanza)
    return "\n\n".join(kept)


def installed_for(package, architecture):
    run = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", f"{package}:{architecture}"],
                         capture_output=True, text=True)
    return run.stdout == "installed"


class SetupScript(unittest.TestCase):
    def setUp(self):
        if shutil.which("dpkg-query") is None:
            self.skipTest("not a Debian system: no dpkg-query")
        folder = self.enterContext(tempfile.TemporaryDirectory())
        self.folder = folder
        self.script = runnable_copy(SETUP, folder)

    def skip_where_sudo_could_install(self):
        # The user the script runs as (nobody, when the tests run as root) must have no way
        # to install; with sudo there, the script would try it.
        if shutil.which("sudo"):
            self.skipTest("sudo is installed here: the script would ask it to install")

    def run_setup(self, step, without=(), path=None):
        """setup.sh STEP as a user without root, with the given packages taken out of the
        database it reads (none: the machine's own)."""
        env = dict(os.environ)
        if without:
            database = tempfile.mkdtemp(dir=self.folder)
            with open(os.path.join(database, "status"), "w") as f:
                f.write(database_without(without))
            os.chmod(database, 0o755)
            env["DPKG_ADMINDIR"] = database
        if path is not None:
            env["PATH"] = path
        return subprocess.run(as_nobody(["bash", self.script, step]), cwd=self.folder, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def test_an_installed_machine_needs_nothing(self):
        run = self.run_setup("build")
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))

    def test_missing_packages_are_named_in_one_line_with_what_installs_them(self):
        self.skip_where_sudo_could_install()
        native = native_architecture()
        run = self.run_setup("build", {("cmake", native), ("pkg-config", native)})
        self.assertEqual((run.returncode, run.stdout), (1, ""))
        self.assertEqual(run.stderr, "setup: missing packages: cmake pkg-config; install them "
                                     "as root with: apt-get install cmake pkg-config\n")

    def test_a_package_installed_for_another_architecture_only_is_missing(self):
        self.skip_where_sudo_could_install()
        native = native_architecture()
        other = "arm64" if native != "arm64" else "amd64"
        if not installed_for("libasound2-dev", other):
            self.skipTest(f"libasound2-dev is not installed for {other} here")
        # Installed for the other architecture alone: missing for the build, and there for
        # the step that asks for that architecture's package by name.
        taken_out = {("libasound2-dev", native)}
        run = self.run_setup("build", taken_out)
        self.assertEqual((run.returncode, run.stderr),
                         (1, "setup: missing packages: libasound2-dev; install them as root "
                             "with: apt-get install libasound2-dev\n"))
        if other == "arm64":
            run = self.run_setup("aarch64", taken_out)
            self.assertIn("missing packages: libasound2-dev", run.stderr)
            self.assertNotIn("libasound2-dev:arm64", run.stderr)

    def test_an_optional_tier_that_cannot_be_installed_is_named_and_left(self):
        self.skip_where_sudo_could_install()
        run = self.run_setup("test", {("clang", native_architecture())})
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout, "setup: the clang tests will be skipped; they need: clang\n")


if __name__ == "__main__":
    main()
