"""The progress line as a user sees it: in a real terminal (tmux, a window as narrow as one
column and as wide as eighty), under a real shell (dash, which puts its prompt wherever the
cursor is). The line never wraps: on a terminal too narrow for "42% played" it is "42%", and
where not even that fits, nothing. When the tune has played, the last line stays, and the
shell's prompt comes on the line below it, not over it.

The tune plays on a file device over a null one, as fast as it is rendered.

Usage: live_progress_line_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from audio_stand_ins import alsa_environment, file_pcm
from program_common import BUFFER_BYTES, PATIENCE_SECONDS, RUN_SECONDS, main, wait_until

PROGRAM = None
CONFORMANCE_DIR = None
PROMPT = "$"
# The last line of the status lines, as the window shows it once the run has ended.
LAST_STATUS_LINE = "Press ESC to exit."


def last_progress_line(columns):
    """What the last progress line shows in a window of that width."""
    for line in ("100% played", "100%"):
        if len(line) < columns:
            return line
    return None


class Tmux:
    """A tmux server of the test's own (its socket in a directory of the test's), with one
    window of the given size running `dash -i`."""

    def __init__(self, directory, columns, env):
        self.socket = os.path.join(directory, "tmux")
        shell_env = ["env", "-i", "HOME=" + directory, "PATH=" + os.environ["PATH"],
                     "TERM=tmux-256color", "PS1=" + PROMPT]
        shell_env += ["%s=%s" % item for item in env.items()
                      if item[0] in ("ALSA_CONFIG_PATH", "LC_ALL")]
        self.tmux(["new-session", "-d", "-x", str(columns), "-y", "40", *shell_env,
                   shutil.which("dash"), "-i"])

    def tmux(self, arguments):
        return subprocess.run(["tmux", "-S", self.socket, *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=PATIENCE_SECONDS,
                              check=True).stdout

    def type_line(self, line):
        self.tmux(["send-keys", "-l", line])
        self.tmux(["send-keys", "Enter"])

    def current_command(self):
        return self.tmux(["display-message", "-p", "#{pane_current_command}"]).strip()

    def lines(self):
        """The window's lines and its history, each wrapped line joined back into one, as
        the terminal holds them; the blank ones below the cursor dropped."""
        shown = self.tmux(["capture-pane", "-p", "-J", "-S", "-"]).split("\n")
        while shown and not shown[-1].strip():
            shown.pop()
        return [line.rstrip() for line in shown]

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       timeout=PATIENCE_SECONDS)


class ProgressLine(unittest.TestCase):
    def test_the_line_never_wraps_and_the_prompt_comes_below_it(self):
        if shutil.which("tmux") is None or shutil.which("dash") is None:
            raise RuntimeError("tmux and dash are needed (scripts/setup.sh test installs them)")
        for columns in (1, 3, 4, 5, 8, 11, 12, 80):
            with self.subTest(columns=columns), tempfile.TemporaryDirectory() as directory:
                env = alsa_environment(directory, file_pcm(os.path.join(directory, "capture.f32")))
                os.chmod(directory, 0o755)
                window = Tmux(directory, columns, env)
                self.addCleanup(window.close)
                wait_until(lambda: window.lines() == [PROMPT], PATIENCE_SECONDS, "the first prompt")
                window.type_line(PROGRAM)
                capture = os.path.join(directory, "capture.f32")
                wait_until(lambda: os.path.exists(capture) and os.path.getsize(capture) == BUFFER_BYTES,
                           RUN_SECONDS, "the whole tune played")
                # The shell has its terminal back, and has written its prompt, wherever that is.
                wait_until(lambda: window.current_command() == "dash" and
                           window.lines()[-1] != PROMPT + PROGRAM, PATIENCE_SECONDS,
                           "the prompt after the run")
                after_status = window.lines()
                after_status = after_status[len(after_status) - after_status[::-1].index(LAST_STATUS_LINE):]
                expected = [line for line in (last_progress_line(columns),) if line] + [PROMPT]
                self.assertEqual(after_status, expected, "the lines after the status lines")


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
