"""The page as a player, in headless Chromium with its audio on a PulseAudio null sink, told
to report one core, so that its render (which starts as the page loads) takes a few seconds:
the overview drawn while the render runs, before any Play, only as far as the frames
published, and then the reference tune's picture; a click on it between runs playing from
there, beyond the rendered frames, with the page saying that it waits for the render and
its clock and tint standing where playback stands; a seek to the middle; Space pausing; the
keys of the overview; the meters at the playhead, the peaks they read against the plain
sample loop's, and their fall to nothing after Pause and Stop; Stop then Play playing the
same render again, not a new one; the buttons' states and a layout that stays where it is.

What playback hands to the audio output is read through the worklet's tap (a test hook):
each run of frames' first frame, its count and the frames published when it played, and the
frames themselves.

Called as: player_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import math
import os
import struct
import sys
import time
import unittest

from web_common import (BANNER, INSTALL_TAP, PICTURE_AGAINST_TUNE, READ_TAP, SAMPLE_RATE,
                        STATUS_LINES, TOTAL_FRAMES, check_no_errors, console_bytes, on_cores,
                        opened_page, rendered_buffer_mismatch, site_folder, wait_for_the_render)

BLOCK_FRAMES = 2048
PLAIN_LOOP_BLOCKS = 8
SEEK_STEP = 5 * SAMPLE_RATE
PAGE_STEP = 30 * SAMPLE_RATE
# A meter falls 30 dB a second, from at most +6 dB to the floor at -48.
FALL_SECONDS = 54 / 30


def plain_loop_peaks(conformance_dir):
    """The instruments' peaks over the tune's first blocks as the plain sample loop gives
    them (first-peaks.txt, which a unit test holds against the plain loop), block after
    block, instrument after instrument."""
    peaks = []
    with open(os.path.join(conformance_dir, "first-peaks.txt")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            peaks += [struct.unpack("<f", struct.pack("<I", int(bits, 16)))[0] for bits in line.split()[1:]]
    return peaks


PROGRESS = "document.getElementById('console').lastChild.textContent"
POSITION = "shownPosition()"
BUTTONS = ("play", "stop", "write-wav", "copy-link")
# What must not move while the page plays (in the page, which may be scrolled).
LAID_OUT = ("overview", "note", "time", "play", "stop", "loop", "mute", "volume", "write-wav",
            "copy-link", "outcome", "meters", "keys", "program")

# The columns the canvas shows painted so far, and the frames published around that look.
DRAWN_SO_FAR = """(() => {
  const canvas = overview.canvas, width = canvas.width;
  const before = Atomics.load(overview.tune.framesDone, 0);
  const pixels = overview.context.getImageData(0, 0, width, canvas.height).data;
  const after = Atomics.load(overview.tune.framesDone, 0);
  let last = -1, painted = 0;
  for (let x = 0; x < width; ++x) {
    let any = false;
    for (let y = 0; y < canvas.height && !any; ++y) any = pixels[4 * (y * width + x) + 3] > 0;
    if (any) last = x, ++painted;
  }
  return { before, after, last, painted, width, run: run !== null };
})()"""

STATE = """({ buttons: %s.map((id) => !document.getElementById(id).disabled),
             label: document.querySelector('#play .label').textContent,
             icon: document.querySelector('#play use').getAttribute('href'),
             overviewDisabled: document.getElementById('overview').getAttribute('aria-disabled'),
             time: document.getElementById('time').textContent,
             boxes: %s.map((id) => { const r = document.getElementById(id).getBoundingClientRect();
                                     return [r.x + scrollX, r.y + scrollY, r.width, r.height]; }) })""" % (
    list(BUTTONS), list(LAID_OUT))

# What the page shows while playback waits for the render, and what the render has done.
WAITING = """(() => {
  const p = run.playback;
  return { shown: !document.getElementById('waiting').hidden,
           text: document.getElementById('waiting').textContent,
           position: positionOf(p), done: Atomics.load(p.framesDone, 0),
           time: document.getElementById('time').textContent,
           tint: overview.played.style.transform, metersResting: meters.resting };
})()"""

METERS = "({ resting: meters.resting, shown: meters.shown.slice(), block: meters.block })"


class ThePageAsAPlayer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder()))
        page = cls.page
        on_cores(page, cls.chrome, 1)
        # Every 'rendered' the synthesizer says from here on: one render, for every run.
        page.evaluate("window.renders = 0; synth.worker.addEventListener('message',"
                      " ({ data }) => { if (data.kind === 'rendered') ++window.renders; })")
        page.wait_for("overview.drawnUpTo > 0", timeout=10)  # the picture's first screen frame
        cls.drawn_before_playing = page.evaluate(DRAWN_SO_FAR)
        cls.states = {"before playing": page.evaluate(STATE)}
        cls.play_beyond_the_render()
        cls.seek_to_the_middle()
        cls.pause_with_space()
        cls.move_with_the_keys()
        cls.look_at_the_meters()
        cls.picture = page.evaluate(PICTURE_AGAINST_TUNE, timeout=60)
        cls.buffer_mismatch = rendered_buffer_mismatch(page, CONFORMANCE_DIR, "synth.tune")
        cls.stop_and_play_again()

    @classmethod
    def click_overview_at(cls, share):
        """A real click on the overview, that far across it."""
        box = cls.page.evaluate("(() => { const r = overview.element.getBoundingClientRect();"
                                " return [r.x, r.y, r.width, r.height]; })()")
        x, y = box[0] + share * box[2], box[1] + box[3] / 2
        for kind in ("mousePressed", "mouseReleased"):
            cls.chrome.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                         "clickCount": 1}, session=cls.page.session)

    @classmethod
    def play_beyond_the_render(cls):
        """Between runs, while the render is early on, a click near the end of the overview:
        playback starts there and waits, saying so, until the render has been there."""
        page = cls.page
        cls.beyond = TOTAL_FRAMES * 9 // 10
        cls.done_at_click = page.evaluate("Atomics.load(synth.tune.framesDone, 0)")
        cls.click_overview_at(0.9)
        page.wait_for("!!(run && run.playback && run.playback.node)", timeout=30)
        page.evaluate("void (window.watched = run.playback)")
        page.evaluate(INSTALL_TAP % ("watched", 12))
        cls.waiting = [page.wait_for("(() => { const w = %s; return w.shown ? w : null; })()" % WAITING, timeout=10)]
        time.sleep(0.5)  # the clock stands while playback waits
        cls.waiting.append(page.evaluate(WAITING))
        cls.states["waiting"] = page.evaluate(STATE)
        wait_for_the_render(page)
        cls.states["rendered"] = page.evaluate(STATE)
        page.wait_for("positionOf(watched) > %d" % (cls.beyond + SAMPLE_RATE), timeout=30)
        cls.after_waiting = page.evaluate(WAITING)
        cls.tap_beyond = page.evaluate(READ_TAP % cls.beyond, timeout=60)

    @classmethod
    def seek_to_the_middle(cls):
        page = cls.page
        page.evaluate(INSTALL_TAP % ("watched", 3))
        cls.click_overview_at(0.5)
        cls.progress_after_middle = page.wait_for(
            "(() => { const p = %s; return p === '50%% played' ? p : null; })()" % PROGRESS, timeout=2)
        page.wait_for("positionOf(watched) > %d" % (TOTAL_FRAMES // 2 + SAMPLE_RATE), timeout=10)
        cls.tap_middle = page.evaluate(READ_TAP % (TOTAL_FRAMES // 2), timeout=60)

    @classmethod
    def pause_with_space(cls):
        """Space pauses: the position and the percentage stand still for two seconds,
        nothing is handed out meanwhile, and the meters fall to nothing; Space again goes on
        from the same frame."""
        page = cls.page
        page.press("Space")
        cls.paused_at = time.monotonic()
        page.wait_for("isPaused(watched)", timeout=2)
        time.sleep(0.1)  # for the quantum under way
        page.evaluate(INSTALL_TAP % ("watched", 3))
        cls.paused = [page.evaluate("[%s, %s]" % (POSITION, PROGRESS))]
        cls.states["paused"] = page.evaluate(STATE)
        cls.meters_paused = page.wait_for("(() => { const m = %s; return m.resting ? m : null; })()" % METERS,
                                          timeout=2 * FALL_SECONDS + 2)
        cls.meters_paused["seconds"] = time.monotonic() - cls.paused_at
        time.sleep(max(0.0, cls.paused_at + 2 - time.monotonic()))
        cls.paused.append(page.evaluate("[%s, %s]" % (POSITION, PROGRESS)))
        cls.quanta_while_paused = page.evaluate("Atomics.load(tap.quanta, 0)")
        page.press("Space")
        page.wait_for("positionOf(watched) > %d" % (cls.paused[0][0] + SAMPLE_RATE), timeout=10)
        cls.tap_resumed = page.evaluate(READ_TAP % cls.paused[0][0], timeout=60)
        cls.states["resumed"] = page.evaluate(STATE)

    @classmethod
    def move_with_the_keys(cls):
        """Paused, so that the position holds still, the focus on nothing: the arrows move it
        by 5 s, PageUp and PageDown by 30 s, End and Home to the end and the start; on the
        overview, up and down as right and left."""
        page = cls.page
        page.press("Space")
        page.evaluate("seekTo(watched, 60 * 44100); document.activeElement.blur()")
        page.wait_for("positionOf(watched) === 60 * 44100", timeout=2)
        moves = []
        for key in ("ArrowRight", "ArrowLeft", "ArrowLeft", "PageUp", "PageDown", "End", "Home"):
            page.press(key)
            moves.append(page.evaluate(POSITION))
        page.evaluate("overview.element.focus()")
        for key in ("ArrowUp", "ArrowUp", "ArrowDown"):
            page.press(key)
            moves.append(page.evaluate(POSITION))
        cls.key_moves = moves

    @classmethod
    def look_at_the_meters(cls):
        """Playing: each meter heads for the peak of the playhead's block, which it shows at
        once on the way up."""
        page = cls.page
        page.evaluate("seekTo(watched, 100 * 44100)")
        page.press("Space")
        page.wait_for("positionOf(watched) > 101 * 44100", timeout=10)
        cls.meters = page.evaluate("({ position: %s, block: meters.block, shown: meters.shown,"
                                   " targets: meters.targets, peaks: meters.peaksOf(meters.block),"
                                   " first: Array.from({ length: %d }, (_, b) => meters.peaksOf(b)) })"
                                   % (POSITION, PLAIN_LOOP_BLOCKS))
        cls.plain_peaks = plain_loop_peaks(CONFORMANCE_DIR)

    @classmethod
    def stop_and_play_again(cls):
        """Stop: the meters fall to nothing, the times go back to the start. Play: the same
        render plays again, none is started, and the run prints what the program prints."""
        page = cls.page
        page.click("stop")
        stopped_at = time.monotonic()
        page.wait_for("watched.closedAt !== undefined", timeout=10)
        cls.states["ended"] = page.evaluate(STATE)
        cls.ended = page.evaluate("({ audio: watched.audio.state, run: run === null,"
                                  " tint: overview.played.style.transform })")
        cls.meters_stopped = page.wait_for("(() => { const m = %s; return m.resting ? m : null; })()" % METERS,
                                           timeout=2 * FALL_SECONDS + 2)
        cls.meters_stopped["seconds"] = time.monotonic() - stopped_at
        page.click("play")
        page.wait_for("run && run.playback && run.playback.firstAudioFrame !== null", timeout=30)
        page.evaluate("void (window.again = run.playback)")
        counts = []
        for _ in range(5):
            counts.append(page.evaluate("Atomics.load(synth.tune.framesDone, 0)"))
            time.sleep(0.1)
        cls.played_again = {"framesDone": counts, "renders": page.evaluate("window.renders"),
                            "from": page.evaluate("positionOf(again) < 2 * 44100")}
        page.press("Escape")
        page.wait_for("again.closedAt !== undefined", timeout=10)
        cls.console_at_end = console_bytes(page)

    def check_tap(self, tap, first):
        """Every run of frames played only published frames; from the seek on, each follows
        the last, and the frames handed out are the tune's from there."""
        for position, count, published in tap["quanta"]:
            self.assertLessEqual(position + count, published, tap["quanta"][:20])
        self.assertIsNotNone(tap["same"], "no quantum started at frame %d: %s" % (first, tap["quanta"]))
        after = tap["quanta"][tap["at"]:]
        for (position, count, _), (following, _, _) in zip(after, after[1:]):
            self.assertEqual(following, position + count)
        self.assertTrue(tap["same"], "the frames played from %d on are not the rendered ones" % first)

    def test_the_overview_is_drawn_before_play_while_the_render_runs(self):
        drawn = self.drawn_before_playing
        self.assertFalse(drawn["run"], "a run had started")
        self.assertLess(drawn["before"], TOTAL_FRAMES, "the render was done already")
        # The columns of the frames published, and none beyond them.
        self.assertGreater(drawn["painted"], 0, drawn)
        self.assertLessEqual(drawn["last"], drawn["after"] * drawn["width"] // TOTAL_FRAMES, drawn)

    def test_the_overview_is_the_tunes_picture_at_the_pages_width(self):
        picture = self.picture
        print("overview: %d x %d canvas pixels (%d CSS pixels wide), worst %.2f rows off"
              % (picture["width"], picture["height"], picture["cssWidth"], picture["worst"]))
        self.assertLessEqual(picture["worst"], 1.0, picture["where"])
        self.assertEqual(self.buffer_mismatch, "")

    def test_a_click_between_runs_plays_from_there_and_waits_for_the_render_saying_so(self):
        self.assertLess(self.done_at_click, self.beyond, "the render had passed the click")
        first, later = self.waiting
        for waiting in (first, later):
            self.assertTrue(waiting["shown"], waiting)
            self.assertLess(waiting["done"], self.beyond, waiting)
            # The clock and the tint stand where playback stands: nothing is heard.
            self.assertEqual(waiting["position"], self.beyond, waiting)
            self.assertEqual(waiting["time"], "3:11 / 3:32")
            self.assertTrue(waiting["metersResting"], waiting)
        self.assertEqual(first["tint"], later["tint"])
        self.assertAlmostEqual(float(first["tint"][len("scaleX("):-1]), 0.9, places=4)
        self.assertEqual(first["text"], "Waiting for the render…")
        self.assertFalse(self.after_waiting["shown"], self.after_waiting)
        self.check_tap(self.tap_beyond, self.beyond)
        self.assertEqual(self.tap_beyond["at"], 0, "frames were played before the click's")

    def test_a_seek_to_the_middle_plays_the_tune_from_there(self):
        self.assertEqual(self.progress_after_middle, "50% played")
        self.check_tap(self.tap_middle, TOTAL_FRAMES // 2)
        self.assertGreater(self.tap_middle["frames"], SAMPLE_RATE)

    def test_space_pauses_and_goes_on_from_the_same_frame(self):
        self.assertEqual(self.paused[0], self.paused[1])
        self.assertEqual(self.quanta_while_paused, 0)
        self.check_tap(self.tap_resumed, self.paused[0][0])
        self.assertEqual(self.tap_resumed["at"], 0)

    def test_the_keys_move_as_a_slider_does(self):
        start, end = 60 * SAMPLE_RATE, TOTAL_FRAMES
        self.assertEqual(self.key_moves, [start + SEEK_STEP, start, start - SEEK_STEP,
                                          start - SEEK_STEP + PAGE_STEP, start - SEEK_STEP, end, 0,
                                          SEEK_STEP, 2 * SEEK_STEP, SEEK_STEP])

    def test_the_meters_show_the_peaks_at_the_playhead(self):
        meters = self.meters
        # The block of the last screen frame: at most a block behind the position.
        self.assertIn(meters["position"] // BLOCK_FRAMES - meters["block"], (0, 1), meters)
        # In decibels, from the empty meter (-48) to the full one (+6).
        expected = [min(6, max(-48, 20 * math.log10(p))) if p > 0 else -48 for p in meters["peaks"]]
        for target, wanted, shown in zip(meters["targets"], expected, meters["shown"]):
            self.assertAlmostEqual(target, wanted, places=9)
            self.assertGreaterEqual(shown, target)
        self.assertGreater(sum(p > 0 for p in meters["peaks"]), 3, meters)

    def test_the_meters_fall_to_nothing_after_pause_and_stop(self):
        for how, meters in (("Pause", self.meters_paused), ("Stop", self.meters_stopped)):
            with self.subTest(how):
                self.assertEqual(meters["shown"], [-48] * 11, meters)
                self.assertIsNone(meters["block"])
                self.assertLess(meters["seconds"], FALL_SECONDS + 1, meters)

    def test_the_published_peaks_are_the_plain_loops(self):
        published = [p for block in self.meters["first"] for p in block]
        self.assertEqual(published, self.plain_peaks)
        self.assertGreater(sum(p > 0 for p in published), 0)

    def test_stop_then_play_plays_the_same_render(self):
        again = self.played_again
        self.assertEqual(again["framesDone"], [TOTAL_FRAMES] * len(again["framesDone"]))
        self.assertEqual(again["renders"], 1, "the tune was rendered again")
        self.assertTrue(again["from"], "the second run did not start from the beginning")
        # The second run prints what a second run of the program prints.
        first_run, _, second_run = self.console_at_end.partition(b"\n\n")
        self.assertTrue(first_run.startswith(BANNER + STATUS_LINES), first_run[:300])
        self.assertTrue(second_run.startswith(BANNER + STATUS_LINES), second_run[:300])

    def test_the_buttons_say_what_can_be_done(self):
        # Play, Stop, Write WAV, Copy link
        expected = {"before playing": [True, False, True, True], "waiting": [True, True, False, True],
                    "rendered": [True, True, False, True], "paused": [True, True, False, True],
                    "resumed": [True, True, False, True], "ended": [True, False, True, True]}
        for moment, buttons in expected.items():
            self.assertEqual(self.states[moment]["buttons"], buttons, moment)
        labels = {"before playing": ("Play", "#icon-play"), "waiting": ("Pause", "#icon-pause"),
                  "paused": ("Resume", "#icon-play"), "resumed": ("Pause", "#icon-pause"),
                  "ended": ("Play", "#icon-play")}
        for moment, (label, icon) in labels.items():
            self.assertEqual((self.states[moment]["label"], self.states[moment]["icon"]), (label, icon), moment)
        self.assertEqual({self.states[m]["overviewDisabled"] for m in ("before playing", "waiting", "ended")},
                         {"false"})
        self.assertEqual(self.states["ended"]["time"], "0:00 / 3:32")
        self.assertEqual(self.ended, {"audio": "closed", "run": True, "tint": "scaleX(0)"})

    def test_the_times_are_minutes_and_seconds(self):
        self.assertEqual(self.states["before playing"]["time"], "0:00 / 3:32")
        position = self.paused[0][0] // SAMPLE_RATE
        self.assertEqual(self.states["paused"]["time"], "%d:%02d / 3:32" % (position // 60, position % 60))

    def test_nothing_moves_while_it_plays(self):
        first = self.states["before playing"]["boxes"]
        for moment, state in self.states.items():
            self.assertEqual(state["boxes"], first, moment)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
