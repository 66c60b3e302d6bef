"""Play in the page until the tune has played to its end (about 213 s in real time), in
headless Chromium with its audio on a PulseAudio null sink: the progress only grows, its
last line shows 100, the audio output closes by itself after the last frame, and the page
is ready for another run.

Called as: play_to_the_end_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import re
import sys
import time
import unittest

from web_common import SAMPLE_RATE, TOTAL_FRAMES, check_no_errors, opened_page, site_folder

TUNE_SECONDS = TOTAL_FRAMES / SAMPLE_RATE
# The render may lag at the start on a busy machine: playback then waits for it.
SLACK_SECONDS = 60
POLL_SECONDS = 1.0

PROGRESS = "document.getElementById('console').lastChild.textContent"


class PlayToTheEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder()))
        page = cls.page
        page.click("play")
        page.wait_for("run && run.playback && run.playback.firstAudioFrame !== null", timeout=60)
        page.evaluate("void (window.watched = run.playback)")
        cls.shown = []
        deadline = time.monotonic() + TUNE_SECONDS + SLACK_SECONDS
        while page.evaluate("watched.closedAt === undefined") and time.monotonic() < deadline:
            cls.shown.append(page.evaluate(PROGRESS))
            time.sleep(POLL_SECONDS)
        cls.ended = page.evaluate("""({ closed: watched.closedAt !== undefined,
            state: watched.audio.state, played: positionOf(watched),
            clockFrames: watched.audio.currentTime * 44100 - watched.firstAudioFrame,
            playEnabled: !document.getElementById('play').disabled,
            runEnded: run === null })""")
        cls.last_line = page.evaluate(PROGRESS)

    def test_the_progress_grows_to_100_and_stays(self):
        values = [int(re.fullmatch(r"(\d+)% played", line).group(1)) for line in self.shown]
        self.assertEqual(values, sorted(values))
        self.assertEqual(self.last_line, "100% played")

    def test_the_output_closes_after_the_last_frame_has_played(self):
        self.assertTrue(self.ended["closed"], self.ended)
        self.assertEqual(self.ended["state"], "closed")
        self.assertEqual(self.ended["played"], TOTAL_FRAMES)
        # Closed only after the audio clock had gone past the tune's last frame.
        self.assertGreaterEqual(self.ended["clockFrames"], TOTAL_FRAMES, self.ended)

    def test_the_page_is_ready_for_another_run(self):
        self.assertTrue(self.ended["runEnded"] and self.ended["playEnabled"], self.ended)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
