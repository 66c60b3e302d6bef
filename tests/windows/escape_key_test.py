"""Escape ends live playback of the Windows build under wine, also while its console output
is a pipe that nobody reads.

Wine learns of key presses through its display driver, from the X events of its own windows:
the test runs a virtual display and a wine window (Notepad, part of every prefix) that holds
the keyboard focus, and xdotool presses Escape there. GetAsyncKeyState reads the key state
that wine keeps for the whole desktop, so the program sees the press without a window."""
import fcntl
import os
import subprocess
import sys
import time
import unittest

import wine

EXE, CONFORMANCE, PREFIX = wine.arguments()
# What "at once" is here: the time from the start of xdotool's key press to the end of the
# run. The loop looks every 10 ms; the rest is xdotool's own start, the press travelling from
# the X server through wine's desktop to the key state, and the end of a process under wine.
# On the development machine it took 0.03 to 0.07 s; the margin is the program tests' (see
# AT_ONCE_SECONDS) and as much again for the steps through wine.
WINE_AT_ONCE_SECONDS = 2 * wine.AT_ONCE_SECONDS
# Wine's first start of a window (Notepad's) in a fresh session.
WINDOW_SECONDS = 60
PAGE = 4096


def read(path):
    with open(path, "rb") as file:
        return file.read()


class EscapeKey(unittest.TestCase):
    def setUp(self):
        self.folder = self.enterContext(wine.scratch_folder())
        display = self.enterContext(wine.VirtualDisplay()).display
        session = self.enterContext(wine.PrivateSession(PREFIX))
        alsa_env, self.stream = wine.alsa_capture(self.folder)
        self.env = wine.environment(session.prefix, alsa_env, DISPLAY=display)
        self.xenv = dict(os.environ, DISPLAY=display)
        holder = subprocess.Popen([wine.wine(), "notepad"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        wine.wait_until(self.notepad_window, WINDOW_SECONDS, "Notepad window", interval=0.1)

    def notepad_window(self):
        found = subprocess.run(["xdotool", "search", "--class", "notepad"], env=self.xenv,
                               capture_output=True, timeout=30).stdout.split()
        return found[-1] if found else None

    def xdotool(self, *command):
        subprocess.run(["xdotool", *command], env=self.xenv, check=True, timeout=30)

    def start_player(self, stdout):
        err_path = os.path.join(self.folder, "stderr")
        with open(err_path, "wb") as err:
            player = subprocess.Popen([wine.wine(), EXE], cwd=self.folder, env=self.env,
                                      stdout=stdout, stderr=err)
        self.addCleanup(player.wait)
        self.addCleanup(player.kill)
        return player, err_path

    def press_escape(self, player, err_path):
        """Presses Escape in the session; the run must end with status 0, at once."""
        self.assertIsNone(player.poll(), "playback ended before the key was pressed")
        self.xdotool("windowfocus", "--sync", self.notepad_window())
        pressed = time.monotonic()
        self.xdotool("key", "Escape")
        status = player.wait(timeout=WINDOW_SECONDS)
        took = time.monotonic() - pressed
        self.assertEqual(status, 0, read(err_path))
        print(f"Escape ended the run in {took:.2f} s")
        self.assertLess(took, WINE_AT_ONCE_SECONDS)

    def test_escape_ends_playback_at_once(self):
        out_path = os.path.join(self.folder, "stdout")
        with open(out_path, "wb") as out:
            player, err_path = self.start_player(out)
        wine.wait_until(lambda: read(out_path).count(b"played\r") >= 10, WINDOW_SECONDS,
                        "progress lines", interval=0.1)
        self.press_escape(player, err_path)
        head, progress = wine.parse_progress(wine.text(read(out_path)))
        self.assertEqual(head, wine.BANNER + wine.STATUS_LINES)
        self.assertLess(progress[-1], 100, "played to the end: the key was not seen")

    def test_escape_ends_playback_at_once_when_nobody_reads_the_console(self):
        # A pipe of one page that nobody reads: the banner and the first progress lines fill
        # it, the progress lines' thread waits on it for ever, and the loop and Escape must
        # not.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PAGE)
        os.write(write_end, b"x" * (PAGE - 2 * len(wine.BANNER + wine.STATUS_LINES) - 100))
        player, err_path = self.start_player(write_end)
        os.close(write_end)
        # Playing: a second of the tune has reached the device.
        wine.wait_until(lambda: os.path.exists(self.stream) and
                        os.path.getsize(self.stream) > wine.SAMPLE_RATE * 8,
                        WINDOW_SECONDS, "playback", interval=0.1)
        # The thread that waits on the pipe is the progress lines' own, not the loop's, which
        # wine runs on the process's first thread. Escape alone would not show a loop held by
        # the pipe: under wine a key press breaks a write that waits.
        writers = wine.wait_until(lambda: wine.threads_blocked_in(player.pid, wine.IN_PIPE_WRITE),
                                  WINDOW_SECONDS, "a write waiting on the full pipe", interval=0.1)
        self.assertNotIn(player.pid, writers, "the poll loop waits on the console")
        self.press_escape(player, err_path)


if __name__ == "__main__":
    wine.main()
