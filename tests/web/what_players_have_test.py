"""What the page has of a player, in headless Chromium with its audio on a PulseAudio null
sink: the volume and mute, heard at the sound server itself (its sink's monitor recorded
against the frames the worklet handed out) and remembered across a reload; loop, the tune
going on from its first frame after its last, and without it an end; links to a moment
(#t=1:10), opened and followed, and one copied at the playhead; and the system's media
session: the tune's metadata and whether it plays.

Called as: what_players_have_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import sys
import time
import unittest

from web_common import (INSTALL_TAP, READ_TAP, SAMPLE_RATE, TOTAL_FRAMES, check_no_errors,
                        open_for, record_sink, rms, start_playing, wait_for_the_render)

LISTEN_SECONDS = 1.5
# The volume slider's share, squared: at 50 the gain is a quarter.
HALF_VOLUME_GAIN = 0.25
# A level heard against what was handed out, over the same second and a half of a tune loud
# throughout: the two take slightly different stretches of it.
LEVEL_TOLERANCE = 0.2
SILENCE = 1e-6

# The level of the frames the tap has, as the worklet handed them out.
TAP_LEVEL = """(() => {
  let frames = 0;
  for (let i = 0; i < Atomics.load(tap.quanta, 0); ++i) frames += tap.quanta[2 + 3 * i];
  let sum = 0;
  for (let i = 0; i < 2 * frames; ++i) sum += tap.samples[i] * tap.samples[i];
  return frames > 0 ? Math.sqrt(sum / (2 * frames)) : 0;
})()"""


def open_and_play(case):
    """The page for a test class, playing once its render is done: (page, pulse server)."""
    case.page, case.chrome, pulse = open_for(case)
    wait_for_the_render(case.page)
    start_playing(case.page)
    return case.page, pulse


def heard(page, pulse):
    """What the sound server plays for a while, against what the worklet handed out then:
    (the level heard, that level against the level handed out, the largest sample heard)."""
    page.evaluate(INSTALL_TAP % ("watched", 2 * LISTEN_SECONDS))
    samples = record_sink(pulse, LISTEN_SECONDS)
    handed_out = page.evaluate(TAP_LEVEL)
    level = rms(samples)
    return {"level": level, "ratio": level / handed_out if handed_out else None,
            "largest": max(map(abs, samples)) if samples else None, "samples": len(samples)}


class VolumeAndMute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        page, pulse = open_and_play(cls)
        page.evaluate("seekTo(watched, 60 * 44100)")
        time.sleep(0.3)  # past what the output still held from before the seek
        cls.full = heard(page, pulse)
        # The slider from the keyboard: to nothing, then five steps of a tenth up.
        page.evaluate("document.getElementById('volume').focus()")
        page.press("Home")
        for _ in range(5):
            page.press("PageUp")
        cls.volume = page.evaluate("document.getElementById('volume').value")
        time.sleep(0.3)
        cls.half = heard(page, pulse)
        page.press("m")  # with the focus on the slider, which does not take the key
        cls.muted_pressed = page.evaluate("document.getElementById('mute').getAttribute('aria-pressed')")
        time.sleep(0.3)
        cls.muted = heard(page, pulse)
        page.press("Escape")
        page.reload()
        wait_for_the_render(page)
        cls.remembered = page.evaluate("[document.getElementById('volume').value,"
                                       " document.getElementById('mute').getAttribute('aria-pressed')]")
        start_playing(page)
        page.evaluate("seekTo(watched, 60 * 44100)")
        time.sleep(0.3)
        cls.muted_after_reload = heard(page, pulse)
        page.click("mute")
        time.sleep(0.3)
        cls.unmuted = heard(page, pulse)
        print("levels heard against those handed out: full %.3f, half %.3f, muted %s, unmuted %.3f"
              % (cls.full["ratio"], cls.half["ratio"], cls.muted["largest"], cls.unmuted["ratio"]))

    def test_full_volume_is_the_tune_as_rendered(self):
        self.assertGreater(self.full["samples"], LISTEN_SECONDS * SAMPLE_RATE)
        self.assertAlmostEqual(self.full["ratio"], 1.0, delta=LEVEL_TOLERANCE)

    def test_the_slider_sets_the_level_heard(self):
        self.assertEqual(self.volume, "50")
        for level in (self.half, self.unmuted):
            self.assertAlmostEqual(level["ratio"] / HALF_VOLUME_GAIN, 1.0, delta=LEVEL_TOLERANCE)

    def test_mute_is_silence(self):
        self.assertEqual(self.muted_pressed, "true")
        for level in (self.muted, self.muted_after_reload):
            self.assertGreater(level["samples"], LISTEN_SECONDS * SAMPLE_RATE)
            self.assertLess(level["largest"], SILENCE, level)

    def test_volume_and_mute_are_remembered(self):
        self.assertEqual(self.remembered, ["50", "true"])

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


class Loop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        page, _ = open_and_play(cls)
        page.press("l")
        cls.pressed = page.evaluate("document.getElementById('loop').getAttribute('aria-pressed')")
        cls.near_the_end = TOTAL_FRAMES - 2 * SAMPLE_RATE
        page.evaluate(INSTALL_TAP % ("watched", 6))
        page.evaluate("seekTo(watched, %d)" % cls.near_the_end)
        page.wait_for("(() => { const p = positionOf(watched); return p > 44100 && p < %d; })()" % cls.near_the_end,
                      timeout=10)
        cls.looped = page.evaluate(READ_TAP % cls.near_the_end, timeout=60)
        cls.still_playing = page.evaluate("run !== null && run.playback === watched")
        page.click("loop")
        page.evaluate("seekTo(watched, %d)" % (TOTAL_FRAMES - SAMPLE_RATE))
        page.wait_for("run === null", timeout=10)
        cls.ended = page.evaluate("[positionOf(watched), document.getElementById('console').lastChild.textContent]")

    def test_the_tune_goes_on_from_its_first_frame_after_its_last(self):
        self.assertEqual(self.pressed, "true")
        runs = self.looped["quanta"][self.looped["at"]:]
        ends = [i for i, (first, count, _) in enumerate(runs) if first + count == TOTAL_FRAMES]
        self.assertEqual(len(ends), 1, runs[:40])
        self.assertEqual(runs[ends[0] + 1][0], 0)
        for (first, count, _), (following, _, _) in zip(runs, runs[1:]):
            self.assertEqual(following, (first + count) % TOTAL_FRAMES)
        self.assertTrue(self.looped["same"])
        self.assertTrue(self.still_playing)

    def test_without_loop_the_tune_ends(self):
        self.assertEqual(self.ended, [TOTAL_FRAMES, "100% played"])

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


class LinksToAMoment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls)
        page = cls.page
        cls.address = page.evaluate("location.origin + location.pathname")
        cls.chrome.send("Browser.grantPermissions", {"origin": page.evaluate("location.origin"),
                                                      "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        cls.navigate(cls.address + "#t=1:10")
        cls.cued = page.evaluate("[document.getElementById('time').textContent, shownPosition()]")
        start_playing(page)
        cls.played_from = page.evaluate("positionOf(watched)")
        page.evaluate("location.hash = '#t=2:05'")
        page.wait_for("positionOf(watched) >= 125 * 44100", timeout=5)
        cls.followed = page.evaluate("positionOf(watched)")
        page.evaluate("location.hash = '#t=soon'")
        time.sleep(0.2)  # for a hashchange to be taken, were it taken
        cls.not_a_moment = page.evaluate("positionOf(watched)")
        page.press("Space")
        page.evaluate("seekTo(watched, 83.4 * 44100)")
        page.click("copy-link")
        cls.copied = page.wait_for("(() => { const t = document.getElementById('link-state').textContent;"
                                   " return t ? t : null; })()", timeout=5)
        cls.clipboard = page.evaluate("navigator.clipboard.readText()")
        page.press("Escape")
        cls.navigate(cls.clipboard)
        cls.reopened = page.evaluate("document.getElementById('time').textContent")

    @classmethod
    def navigate(cls, url):
        """The page opened anew at url, as a visitor following a link does."""
        cls.chrome.send("Page.navigate", {"url": "about:blank"}, session=cls.page.session)
        cls.chrome.send("Page.navigate", {"url": url}, session=cls.page.session)
        cls.page.wait_for("typeof synth !== 'undefined' && synth !== null && synth.tune !== null"
                          " && document.getElementById('time').textContent !== '0:00 / 0:00'", timeout=30)

    def test_a_link_to_a_moment_cues_it(self):
        self.assertEqual(self.cued, ["1:10 / 3:32", 70 * SAMPLE_RATE])
        self.assertGreaterEqual(self.played_from, 70 * SAMPLE_RATE)
        self.assertLess(self.played_from, 71 * SAMPLE_RATE)

    def test_a_link_followed_on_the_page_moves_playback(self):
        self.assertLess(self.followed, 126 * SAMPLE_RATE)
        self.assertGreaterEqual(self.not_a_moment, self.followed)
        self.assertLess(self.not_a_moment, 127 * SAMPLE_RATE)

    def test_a_link_to_the_playhead_is_copied(self):
        self.assertEqual(self.copied, "Link to 1:23 copied.")
        self.assertEqual(self.clipboard, self.address + "#t=1:23")
        self.assertEqual(self.reopened, "1:23 / 3:32")

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


class TheSystemsMediaControls(unittest.TestCase):
    STATE = "[navigator.mediaSession.playbackState, navigator.mediaSession.metadata &&" \
            " [navigator.mediaSession.metadata.title, navigator.mediaSession.metadata.artist]]"

    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls)
        page = cls.page
        wait_for_the_render(page)
        cls.states = {"before": page.evaluate(cls.STATE)}
        start_playing(page)
        cls.states["playing"] = page.evaluate(cls.STATE)
        page.press("Space")
        cls.states["paused"] = page.evaluate(cls.STATE)
        page.press("Escape")
        cls.states["stopped"] = page.evaluate(cls.STATE)

    def test_the_session_names_the_tune_and_says_whether_it_plays(self):
        metadata = ["Pelloquin", "Vardo/KORiVA"]
        self.assertEqual(self.states, {"before": ["none", metadata], "playing": ["playing", metadata],
                                       "paused": ["paused", metadata], "stopped": ["none", metadata]})

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
