"""Live playback at real speed, in a terminal: Escape, other keys, signals, Ctrl-Z, and the
play position against the clock. The sound goes to a PulseAudio null sink of the test's own.

Usage: live_terminal_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import shutil
import signal
import sys
import tempfile
import termios
import time
import unittest

from audio_stand_ins import PulseServer, parse_progress
from program_common import (AT_ONCE_SECONDS, BANNER, ESCAPE, PATIENCE_SECONDS, SAMPLE_RATE,
                            STATUS_LINES, TOTAL_FRAMES, main, wait_until)
from terminal_run import TerminalRun

PROGRAM = None
SERVER = None

ARROW_UP = b"\x1b[A"
F1 = b"\x1bOP"
ALT_X = b"\x1bx"
ALT_UP = b"\x1b\x1b[A"
CTRL_RIGHT = b"\x1b[1;5C"
ALT_ESCAPE = b"\x1b\x1b"
# How long the program waits after an Escape byte for the rest of a key before it takes the
# Escape for the key itself, and how often it looks at the terminal.
LONE_ESCAPE_WAIT = 0.030
POLL = 0.010
# Pauses within a key, as a slow link makes them: each well inside the wait. A pause that ran
# to PAUSE_BOUND (a sleep that overslept) could have met the wait's end, and is tried again.
SHORT_PAUSES = (0.010, 0.020)
PAUSE_BOUND = 0.025
PAUSE_TRIES = 10
# Text with colours and arrow keys in it, as a paste brings it: some 30 KB, so the program
# reads it in pieces cut at places that fall inside sequences.
PASTE = b"".join(b"line %d \x1b[1;3%dmred\x1b[0m\x1b[A\x1bOB\r" % (i, i % 8) for i in range(1200))
# Seconds of playback until the progress first shows 1%: 93,800 frames.
ONE_PERCENT_SECONDS = ((TOTAL_FRAMES + 99) // 100) / SAMPLE_RATE


class LiveTerminal(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-tty-")
        self.addCleanup(self._dir.cleanup)

    def start(self):
        run = TerminalRun(PROGRAM, SERVER.client_environment(self._dir.name), self._dir.name)
        self.addCleanup(run.close)
        return run

    def assert_playback_mode(self, run):
        lflag = run.mode()[3]
        self.assertFalse(lflag & termios.ICANON, "input is still line by line")
        self.assertFalse(lflag & termios.ECHO, "keys are echoed")
        self.assertTrue(lflag & termios.ISIG, "Ctrl-C would no longer interrupt")

    def assert_exited_normally(self, run):
        self.assertTrue(os.WIFEXITED(run.status) and os.WEXITSTATUS(run.status) == 0,
                        "status %r" % run.status)
        self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def fg_and_escape(self, run):
        """Brings a stopped run back: playback's mode returns, and Escape ends it."""
        run.fg()
        # The program puts its mode back at its next look at the terminal; the shell may
        # change the modes on the way too, so wait for the program's mode itself.
        wait_until(lambda: not run.mode()[3] & termios.ICANON, PATIENCE_SECONDS,
                   "playback's mode after fg")
        self.assert_playback_mode(run)
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Escape did not end playback after fg")
        self.assert_exited_normally(run)

    def test_escape_ends_playback_other_keys_do_not(self):
        run = self.start()
        shown = run.read_until(STATUS_LINES.replace(b"\n", b"\r\n"), timeout=PATIENCE_SECONDS)
        self.assert_playback_mode(run)
        run.read_until(b"0% played\r", timeout=PATIENCE_SECONDS)
        for keys in (ARROW_UP, F1, ALT_X, ALT_UP):
            run.type(keys)
            self.assertIsNone(run.wait(0.1), "%r ended playback" % keys)

        # The position is what the server has played, not what it has been given: 1% shows
        # no earlier than 2.13 s after the start (counting what the device was given would
        # show it about half a second earlier) and no later than that plus the server's latency.
        one_percent = run.read_until(b"\r1% played\r", timeout=ONE_PERCENT_SECONDS + 3)
        self.assertGreaterEqual(one_percent - run.started, ONE_PERCENT_SECONDS - 0.02)
        self.assertLess(one_percent - shown, ONE_PERCENT_SECONDS + 0.4)

        pressed = time.monotonic()
        run.type(ESCAPE)
        ended = run.wait(PATIENCE_SECONDS)
        self.assertIsNotNone(ended, "Escape did not end playback")
        self.assertLess(ended - pressed, AT_ONCE_SECONDS)
        self.assert_exited_normally(run)
        # The terminal turns each newline into CR LF; the last progress line is ended by one.
        head, progress = parse_progress(run.output.replace(b"\r\n", b"\n"), terminal=True)
        self.assertEqual(head, BANNER + STATUS_LINES)
        self.assertEqual(progress[-1], 1)

    def test_a_paste_does_not_end_playback(self):
        run = self.start()
        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
        run.type(PASTE)
        self.assertIsNone(run.wait(0.5), "the paste ended playback")
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Escape did not end playback after the paste")
        self.assert_exited_normally(run)

    def type_with_pause(self, run, first, rest, pause):
        """Types first, then rest after pause; tries again while the pause ran past its
        bound, counted from before the first write to after the second."""
        for _ in range(PAUSE_TRIES):
            start = time.monotonic()
            run.type(first)
            time.sleep(pause)
            run.type(rest)
            if time.monotonic() - start < PAUSE_BOUND:
                return
            # The key is complete on the terminal all the same: the next try starts afresh.
            self.assertIsNone(run.wait(AT_ONCE_SECONDS), "%r, %r ended playback" % (first, rest))
        self.fail("no pause of %.0f ms came out shorter than %.0f ms in %d tries"
                  % (pause * 1000, PAUSE_BOUND * 1000, PAUSE_TRIES))

    def test_keys_split_across_reads_as_over_a_slow_link(self):
        # Each key cut at each place, the rest after a pause shorter than the program's wait:
        # the program reads the pieces apart and must still see one key, not Escape.
        run = self.start()
        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
        self.assert_playback_mode(run)
        for keys in (ARROW_UP, F1, CTRL_RIGHT, ALT_X, ALT_UP):
            for cut in range(1, len(keys)):
                for pause in SHORT_PAUSES:
                    self.type_with_pause(run, keys[:cut], keys[cut:], pause)
                    self.assertIsNone(run.wait(AT_ONCE_SECONDS), "%r cut after byte %d, %.0f ms "
                                      "between the pieces, ended playback" % (keys, cut, pause * 1000))
        # Alt+Escape is a key of its own; a press of Escape after it still counts.
        run.type(ALT_ESCAPE)
        self.assertIsNone(run.wait(AT_ONCE_SECONDS), "Alt+Escape ended playback")
        # Escape, and the rest of an arrow only after the wait and a poll have passed twice:
        # the Escape was the key, and playback ends on it at once.
        pressed = time.monotonic()
        run.type(ESCAPE)
        time.sleep(2 * (LONE_ESCAPE_WAIT + POLL))
        run.type(ARROW_UP[1:])
        ended = run.wait(PATIENCE_SECONDS)
        self.assertIsNotNone(ended, "Escape followed by [A after %.0f ms did not end playback"
                             % (2000 * (LONE_ESCAPE_WAIT + POLL)))
        self.assertLess(ended - pressed, AT_ONCE_SECONDS)
        self.assert_exited_normally(run)

    def test_signals_restore_the_terminal_and_still_kill(self):
        # Ctrl-C and Ctrl-\ come from the keyboard through the terminal; the others are
        # sent as a session manager, a closing terminal window, a timer, a resource limit,
        # a debugger or a fault would send them. (SIGXFSZ, from the file size limit, is
        # ignored: a write past the limit fails instead, and output is only for show.)
        sent = (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGSYS,
                signal.SIGRTMIN + 1)
        cases = [(signal.SIGINT, b"\x03"), (signal.SIGQUIT, b"\x1c")]
        cases += [(number, None) for number in sent]
        for number, keys in cases:
            with self.subTest(signal.strsignal(number)):
                run = self.start()
                run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
                self.assert_playback_mode(run)
                if keys:
                    run.type(keys)
                else:
                    os.kill(run.pid, number)
                self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "the signal did not end the program")
                self.assertTrue(os.WIFSIGNALED(run.status), "status %r" % run.status)
                self.assertEqual(os.WTERMSIG(run.status), number)
                self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def test_escape_and_ctrl_c_from_a_terminal_that_is_not_the_controlling_one(self):
        # `setsid -w pelloquin` in a terminal: the program runs in a session of its own, for
        # which the terminal is no controlling terminal, so no job control applies to it,
        # and the terminal's Ctrl-C would go to setsid alone. Playback takes the keys itself.
        setsid = shutil.which("setsid")
        if setsid is None:
            self.fail("setsid (util-linux) is needed (scripts/setup.sh test installs it)")
        for keys, status in ((ESCAPE, 0), (b"\x03", signal.SIGINT)):
            with self.subTest(keys=keys):
                run = TerminalRun(setsid, SERVER.client_environment(self._dir.name),
                                  self._dir.name, ["-w", PROGRAM])
                self.addCleanup(run.close)
                run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
                lflag = run.mode()[3]
                self.assertFalse(lflag & (termios.ICANON | termios.ECHO), "not playback's mode")
                run.type(keys)
                self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "%r did not end playback" % keys)
                # setsid -w exits with the program's exit status, or with the number of the
                # signal that killed it; killed itself, it would not exit.
                self.assertTrue(os.WIFEXITED(run.status), "status %r" % run.status)
                self.assertEqual(os.WEXITSTATUS(run.status), status)
                self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")

    def test_ctrl_z_gives_the_terminal_back_until_fg(self):
        run = self.start()
        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
        run.type(b"\x1a")
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Ctrl-Z did not stop the program")
        self.assertTrue(os.WIFSTOPPED(run.status), "status %r" % run.status)
        self.assertEqual(run.mode(), run.found_mode, "the terminal is not restored while stopped")

        # In the background it plays on and leaves the terminal to the shell; reading the
        # terminal or changing its modes from there would stop it again.
        run.bg()
        run.output = b""
        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
        self.assertIsNone(run.wait(0.3), "the program stopped in the background")
        self.assertEqual(run.mode(), run.found_mode)

        # The shell's terminal now: the program must not see it. The terminal handles a key
        # apart from its writer (the kernel's echo of it shows when); a fg before that would
        # give the key to the program, which no user typing fg after it can do.
        run.output = b""
        run.type(b"\x1a")
        run.read_until(b"^Z", timeout=PATIENCE_SECONDS)
        self.fg_and_escape(run)

    def test_a_stop_for_touching_the_terminal_gives_it_back(self):
        # What a job gets that reads the terminal from the background, or changes its modes.
        for number in (signal.SIGTTIN, signal.SIGTTOU):
            with self.subTest(signal.Signals(number).name):
                run = self.start()
                run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
                self.assert_playback_mode(run)
                os.kill(run.pid, number)
                self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "the signal did not stop the program")
                self.assertTrue(os.WIFSTOPPED(run.status), "status %r" % run.status)
                self.assertEqual(os.WSTOPSIG(run.status), number)
                self.assertEqual(run.mode(), run.found_mode, "the terminal was not restored")
                self.fg_and_escape(run)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    with PulseServer() as SERVER:
        main()
