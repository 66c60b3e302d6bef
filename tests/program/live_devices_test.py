"""Live playback on devices that the sound server and the file device of the other tests are
not, each of which ends a stream in its own way: a rate converter in front of the null device
(to 48,000 Hz and to 22,050 Hz), whose delay never comes down to 0; and a stand-in sound card
(tests/program/stand_in_pcm.cpp) whose delay never comes down to 0, whose drain reports an
underrun, or whose drain never returns. On each the tune plays to its end: the progress up to
100, status 0 and nothing on standard error, soon after the last frame was due.

Usage: live_devices_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import re
import sys
import tempfile
import unittest

from audio_stand_ins import (STAND_IN_VARIABLE, alsa_environment, parse_progress,
                             rate_converter, stand_in_pcm)
from piped_run import PipedRun
from program_common import (BANNER, PATIENCE_SECONDS, RUN_SECONDS, STATUS_LINES, left_out, main,
                            wait_until)

PROGRAM = None
CONFORMANCE_DIR = None
# A second of frames: a delay that never goes below it is no device's rounding.
STUCK_DELAY_FRAMES = 44_100
# Played as fast as it renders, the tune shows a few percent from one poll to the next.
NEAR_THE_END = 90


class LiveDevices(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-devices-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name

    def assert_plays_to_the_end(self, env):
        """The devices take every frame as fast as it is rendered: the progress nears the
        end within a render, and from there the end must come within the patience of a
        test, whatever the device says of its delay or does in its drain."""
        run = PipedRun([PROGRAM], env, self.dir)
        self.addCleanup(run.close)
        wait_until(lambda: run.process.poll() is not None or
                   max(map(int, re.findall(rb"(\d+)% played", run.output())), default=0) >= NEAR_THE_END,
                   RUN_SECONDS, f"{NEAR_THE_END}% played")
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), f"the run did not end after {NEAR_THE_END}%")
        self.assertEqual((run.process.returncode, run.errors()), (0, b""))
        head, progress = parse_progress(run.output())
        self.assertEqual(head, BANNER + STATUS_LINES)
        self.assertEqual((progress[-1], progress.count(100)), (100, 1))

    def test_a_rate_converter_in_front_of_the_device(self):
        for rate in (48_000, 22_050):
            with self.subTest(rate=rate):
                self.assert_plays_to_the_end(alsa_environment(self.dir, rate_converter(rate)))

    def test_a_card_whose_delay_never_reaches_zero_or_whose_drain_misbehaves(self):
        cases = {
            "delay never below a second": dict(delay_floor=STUCK_DELAY_FRAMES),
            "drain reports an underrun": dict(drain="underrun"),
            "drain never returns": dict(drain="never"),
            "both": dict(delay_floor=STUCK_DELAY_FRAMES, drain="never"),
        }
        for name, options in cases.items():
            with self.subTest(name):
                env = stand_in_pcm(self.dir, **options)
                if env is None:
                    left_out(f"the stand-in sound card: no {STAND_IN_VARIABLE} (CTest gives it)")
                    return
                self.assert_plays_to_the_end(env)


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
