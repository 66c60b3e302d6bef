"""scripts/setup.sh on this machine, whose packages the tests' own set-up has installed: run as
a user without root, it must find every package installed and leave apt alone, also where a
package is installed for a second architecture (multiarch) as well.

Called as: setup_script_test.py PATH_TO_pelloquin CONFORMANCE_DIR (both unused)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                     "setup.sh")


def as_nobody(command):
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", *command]


class SetupScript(unittest.TestCase):
    def test_an_installed_machine_needs_nothing_even_without_root(self):
        if shutil.which("dpkg-query") is None:
            self.skipTest("not a Debian system: no dpkg-query")
        # A copy the unprivileged user can read wherever the tree is (a home folder of 0700).
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            script = shutil.copy(SETUP, folder)
            os.chmod(script, 0o755)
            run = subprocess.run(as_nobody(["bash", script, "build"]), cwd=folder,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
