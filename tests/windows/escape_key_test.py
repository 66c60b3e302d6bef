"""Escape ends live playback of the Windows build under wine.

Wine learns of key presses through its display driver, from the X events of its own windows:
the test runs a virtual display and a wine window (Notepad, part of every prefix) that holds
the keyboard focus, and xdotool presses Escape there. GetAsyncKeyState reads the key state
that wine keeps for the whole desktop, so the program sees the press without a window."""
import os
import subprocess
import sys
import time
import unittest

import wine

EXE, CONFORMANCE, PREFIX = wine.arguments()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def read(path):
    with open(path, "rb") as file:
        return file.read()


class EscapeKey(unittest.TestCase):
    def setUp(self):
        self.folder = self.enterContext(wine.scratch_folder())
        display = self.enterContext(wine.VirtualDisplay()).display
        session = self.enterContext(wine.PrivateSession(PREFIX))
        alsa_env, _ = wine.alsa_capture(self.folder)
        self.env = wine.environment(session.prefix, alsa_env, DISPLAY=display)
        self.xenv = dict(os.environ, DISPLAY=display)
        holder = subprocess.Popen([wine.wine(), "notepad"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        wait_for(self.notepad_window, 60, "the Notepad window")

    def notepad_window(self):
        found = subprocess.run(["xdotool", "search", "--class", "notepad"], env=self.xenv,
                               capture_output=True, timeout=30).stdout.split()
        return found[-1] if found else None

    def xdotool(self, *command):
        subprocess.run(["xdotool", *command], env=self.xenv, check=True, timeout=30)

    def test_escape_ends_playback_at_once(self):
        out_path = os.path.join(self.folder, "stdout")
        err_path = os.path.join(self.folder, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            player = subprocess.Popen([wine.wine(), EXE], cwd=self.folder, env=self.env,
                                      stdout=out, stderr=err)
        self.addCleanup(player.wait)
        self.addCleanup(player.kill)
        wait_for(lambda: read(out_path).count(b"played\r") >= 10, 60, "progress lines")
        self.assertIsNone(player.poll(), "playback ended before the key was pressed")

        self.xdotool("windowfocus", "--sync", self.notepad_window())
        pressed = time.monotonic()
        self.xdotool("key", "Escape")
        status = player.wait(timeout=60)
        took = time.monotonic() - pressed

        self.assertEqual(status, 0, read(err_path))
        head, progress = wine.parse_progress(wine.text(read(out_path)))
        self.assertEqual(head, wine.BANNER + wine.STATUS_LINES)
        self.assertLess(progress[-1], 100, "played to the end: the key was not seen")
        # The loop looks every 10 ms; the rest is wine ending the process. Only a key seen
        # late, not a slow machine, takes longer than this.
        self.assertLess(took, 10)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
