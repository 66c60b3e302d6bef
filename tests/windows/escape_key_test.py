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
LIVE_STATUS = b"Press ESC to exit.\r\n"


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
    def test_escape_ends_playback_at_once(self):
        with wine.scratch_folder() as folder, wine.VirtualDisplay() as display:
            alsa_env, _ = wine.alsa_capture(folder)
            env = wine.environment(PREFIX, DISPLAY=display.display, **alsa_env)
            xenv = dict(os.environ, DISPLAY=display.display)
            holder = subprocess.Popen([wine.wine(), "notepad"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out_path = os.path.join(folder, "stdout")
            try:
                found = lambda: subprocess.run(["xdotool", "search", "--class", "notepad"],
                                               env=xenv, capture_output=True).stdout.split()
                wait_for(found, 60, "the Notepad window")
                window = found()[-1]
                with open(out_path, "wb") as out:
                    player = subprocess.Popen([wine.wine(), EXE], cwd=folder, env=env,
                                              stdout=out, stderr=subprocess.PIPE)
                    try:
                        wait_for(lambda: read(out_path).count(b"played\r") >= 10, 60,
                                 "progress lines")
                        self.assertIsNone(player.poll(), "playback ended by itself")
                        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=xenv,
                                       check=True, timeout=30)
                        pressed = time.monotonic()
                        subprocess.run(["xdotool", "key", "Escape"], env=xenv, check=True,
                                       timeout=30)
                        status = player.wait(timeout=30)
                        took = time.monotonic() - pressed
                    finally:
                        if player.poll() is None:
                            player.kill()
                        player.wait()
                        player.stderr.close()
            finally:
                holder.kill()
                holder.wait()
            self.assertEqual(status, 0)
            # The poll runs every 10 ms; the rest is wine ending the process.
            self.assertLess(took, 3.0)
            out = read(out_path)
            self.assertTrue(out.startswith(wine.BANNER.replace(b"\n", b"\r\n")))
            last = out.rstrip(b"\r").split(b"\r")[-1]
            self.assertRegex(last, rb"^\d+% played$")
            self.assertLess(int(last.split(b"%")[0]), 100)
            self.assertIn(LIVE_STATUS, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
