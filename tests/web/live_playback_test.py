"""Play in the page, in headless Chromium with its audio on a PulseAudio null sink, which
plays in real time: the status lines, the progress against the audio clock, the render's
frames against the reference, Escape and Stop, and the synthesizer's threads, made once for
every run.

Called as: live_playback_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import re
import sys
import time
import unittest

from web_common import (BANNER, SAMPLE_RATE, STATUS_LINES, TOTAL_FRAMES, check_no_errors,
                        console_bytes, opened_page, rendered_buffer_mismatch, site_folder,
                        sound_server_streams, wait_for_the_tunes_length)
LISTEN_SECONDS = 3.0
RENDER_SECONDS = 300
STOP_MILLISECONDS = 100
# The synthesizer's worker and the module's threads, each a worker of its own.
SYNTH_WORKERS = ("render_worker.js", "pelloquin.worker.js")

# The run now playing, as the tests look at it: the progress line, the audio clock and the
# frames the worklet has played and the render has finished.
STATE = """(() => {
  const p = run.playback;
  const done = p.tune ? Atomics.load(new Uint32Array(p.tune.memory, p.tune.framesDoneAddress, 1), 0) : 0;
  return { progress: document.getElementById('console').lastChild.textContent,
           clockFrames: p.firstAudioFrame === null ? null
                        : p.audio.currentTime * p.audio.sampleRate - p.firstAudioFrame,
           played: positionOf(p), done, sampleRate: p.audio.sampleRate };
})()"""


def percent_shown(progress):
    found = re.fullmatch(r"(\d+)% played", progress)
    assert found, "not a progress line: %r" % progress
    return int(found.group(1))


class PlayInTheBrowser(unittest.TestCase):
    """One page, played twice: the first run until its render is done and then Escape,
    the second ended by the Stop button."""

    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, pulse = cls.enterClassContext(opened_page(site_folder()))
        page = cls.page
        cls.console_at_start = console_bytes(page)
        wait_for_the_tunes_length(page)
        cls.workers_before_playing = cls.synth_workers()

        page.click("play")
        page.wait_for("run.playback && run.playback.firstAudioFrame !== null", timeout=60)
        page.evaluate("void (window.watched = run.playback)")
        time.sleep(LISTEN_SECONDS)
        cls.listened = page.evaluate(STATE)
        cls.console_playing = console_bytes(page)
        cls.streams = sound_server_streams(pulse)

        page.wait_for("document.getElementById('note').textContent", timeout=RENDER_SECONDS)
        cls.after_render = page.evaluate(STATE)
        cls.render_note = page.evaluate("document.getElementById('note').textContent")
        print(cls.render_note)
        cls.buffer_mismatch = rendered_buffer_mismatch(page, CONFORMANCE_DIR, "synth.tune")

        cls.escape = cls.stop_and_measure(page.press_escape)
        page.click("play")
        page.wait_for("run.playback && run.playback.firstAudioFrame !== null", timeout=60)
        page.evaluate("void (window.watched = run.playback)")
        cls.workers_playing_again = cls.synth_workers()
        cls.stop_button = cls.stop_and_measure(lambda: page.click("stop"))
        cls.workers_after_stop = cls.synth_workers()
        cls.console_at_end = console_bytes(page)
        print("playback ended %.1f ms after Escape, %.1f ms after Stop"
              % (cls.escape["milliseconds"], cls.stop_button["milliseconds"]))

    @classmethod
    def synth_workers(cls):
        """The synthesizer's workers that are there now, by the browser's own list."""
        return [worker for worker in cls.chrome.workers() if worker[0] in SYNTH_WORKERS]

    @classmethod
    def stop_and_measure(cls, stop):
        """Ends playback with stop; returns the milliseconds from the key or click to the
        audio output's close, and the progress shown then and a while later."""
        stop()
        cls.page.wait_for("watched.closedAt !== undefined", timeout=10)
        shown = cls.page.evaluate("document.getElementById('console').lastChild.textContent")
        done = cls.page.evaluate("Atomics.load(synth.tune.framesDone, 0)")
        time.sleep(0.2)
        return {"milliseconds": cls.page.evaluate("watched.closedAt - watched.stopRequestedAt"),
                "state": cls.page.evaluate("watched.audio.state"),
                "shown": shown, "rendered": done,
                "shown later": cls.page.evaluate("document.getElementById('console').lastChild.textContent")}

    def test_the_page_prints_what_the_console_prints(self):
        self.assertEqual(self.console_at_start, BANNER)
        head, _, progress = self.console_playing.rpartition(b"\n")
        self.assertEqual(head + b"\n", BANNER + STATUS_LINES)
        percent_shown(progress.decode())
        # The second run starts on a line of its own, with the banner, as a second run of
        # the program in a terminal does.
        first_run, _, second_run = self.console_at_end.partition(b"\n\n")
        self.assertTrue(first_run.startswith(BANNER + STATUS_LINES), first_run[:300])
        self.assertTrue(second_run.startswith(BANNER + STATUS_LINES), second_run[:300])

    def test_the_percentage_counts_what_the_audio_clock_has_played(self):
        state = self.listened
        self.assertEqual(state["sampleRate"], SAMPLE_RATE)
        clock_percent = state["clockFrames"] * 100 / TOTAL_FRAMES
        self.assertLessEqual(abs(percent_shown(state["progress"]) - clock_percent), 1.0, state)
        # The worklet's count is the audio clock's, less what it is still to play.
        self.assertAlmostEqual(state["played"], state["clockFrames"], delta=0.2 * SAMPLE_RATE)
        self.assertGreater(state["clockFrames"], 0.9 * LISTEN_SECONDS * SAMPLE_RATE)

    def test_the_tune_reaches_the_sound_server_as_rendered(self):
        # Besides the stream that keeps the null sink ticking (s16le), the browser's, at the
        # tune's own rate: the page's audio reaches a real sound server.
        self.assertIn("float32le 2ch 44100Hz", self.streams)

    def test_only_rendered_frames_are_played(self):
        for state in (self.listened, self.after_render):
            self.assertLessEqual(state["played"], state["done"], state)
        self.assertEqual(self.after_render["done"], TOTAL_FRAMES)

    def test_the_rendered_tune_is_the_reference(self):
        self.assertEqual(self.buffer_mismatch, "")

    def test_escape_and_stop_end_playback_at_once(self):
        for how, stopped in (("Escape", self.escape), ("Stop", self.stop_button)):
            with self.subTest(how):
                self.assertLess(stopped["milliseconds"], STOP_MILLISECONDS, stopped)
                self.assertEqual(stopped["state"], "closed")
                self.assertEqual(stopped["shown"], stopped["shown later"])

    def test_the_runs_share_the_threads_made_once(self):
        # The synthesizer's worker and its pool, made as the page loaded: the very same
        # workers through two runs, none added and none ended.
        self.assertGreater(len(self.workers_before_playing), 1)
        self.assertEqual(self.workers_playing_again, self.workers_before_playing)
        self.assertEqual(self.workers_after_stop, self.workers_before_playing)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
