"""The page as a player, in headless Chromium with its audio on a PulseAudio null sink: the
overview drawn while the render runs and then the reference tune's picture; seeking by
click (beyond the rendered frames, and to the middle) and by the arrow keys; Space pausing;
the meters at the playhead and the peaks they read, against the plain sample loop's; the
buttons' states and a layout that stays where it is.

What playback hands to the audio output is read through the worklet's tap (a test hook):
each quantum's first frame, its count and the frames published when it played, and the
frames themselves.

Called as: player_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import math
import os
import struct
import sys
import time
import unittest

from web_common import (PICTURE_AGAINST_TUNE, SAMPLE_RATE, TOTAL_FRAMES, check_no_errors,
                        opened_page, rendered_buffer_mismatch, site_folder,
                        wait_for_the_tunes_length)

RENDER_SECONDS = 300
BLOCK_FRAMES = 2048
PLAIN_LOOP_BLOCKS = 8
SEEK_STEP = 5 * SAMPLE_RATE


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
POSITION = "positionOf(watched)"
BUTTONS = ("play", "pause", "stop", "write-wav")
# What must not move while the page plays (in the page, which may be scrolled).
LAID_OUT = ("console", "overview", "time", "play", "pause", "stop", "write-wav", "meters", "note",
            "download")

# A new tap on the worklet, room for `seconds` of frames: window.tap.
INSTALL_TAP = """((seconds) => {
  const frames = seconds * 44100;
  window.tap = { samples: new Float32Array(new SharedArrayBuffer(8 * frames)),
                 quanta: new Int32Array(new SharedArrayBuffer(4 * (4 + 3 * Math.ceil(frames / 128)))) };
  watched.node.port.postMessage({ kind: 'tap', samples: tap.samples.buffer, quanta: tap.quanta.buffer });
})(%d)"""

# What the tap holds: its quanta as [first frame, count, published], and from the quantum
# that starts at `from` (the first after a seek there) on, whether the frames handed out are
# the rendered tune's from that frame on (by digest). Null when no quantum starts there.
READ_TAP = """(async (from) => {
  const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
  const count = Atomics.load(tap.quanta, 0);
  const quanta = [];
  for (let i = 0; i < count; ++i) quanta.push(Array.from(tap.quanta.subarray(1 + 3 * i, 4 + 3 * i)));
  const at = quanta.findIndex(([first]) => first === from);
  if (at < 0) return { quanta, same: null };
  const skipped = quanta.slice(0, at).reduce((sum, [, n]) => sum + n, 0);
  const frames = quanta.slice(at).reduce((sum, [, n]) => sum + n, 0);
  const t = watched.tune;
  const rendered = new Uint8Array(t.memory, t.outputAddress + 8 * from, 8 * frames).slice();
  const played = new Uint8Array(tap.samples.buffer, 8 * skipped, 8 * frames).slice();
  const digests = await Promise.all([rendered, played].map((b) => crypto.subtle.digest('SHA-256', b)));
  return { quanta, at, frames, same: hex(digests[0]) === hex(digests[1]) };
})(%d)"""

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
  return { before, after, last, painted, width };
})()"""

STATE = """({ buttons: %s.map((id) => !document.getElementById(id).disabled),
             pause: document.getElementById('pause').textContent,
             overviewDisabled: document.getElementById('overview').getAttribute('aria-disabled'),
             time: document.getElementById('time').textContent,
             boxes: %s.map((id) => { const r = document.getElementById(id).getBoundingClientRect();
                                     return [r.x + scrollX, r.y + scrollY, r.width, r.height]; }) })""" % (
    list(BUTTONS), list(LAID_OUT))


class ThePageAsAPlayer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder()))
        page = cls.page
        wait_for_the_tunes_length(page)
        cls.states = {"before playing": page.evaluate(STATE)}
        page.click("play")
        page.wait_for("run.playback && run.playback.tune && run.playback.firstAudioFrame !== null",
                      timeout=60)
        page.evaluate("window.watched = run.playback")
        cls.states["playing"] = page.evaluate(STATE)
        cls.seek_beyond_the_render()
        cls.states["rendered"] = page.evaluate(STATE)
        cls.seek_to_the_middle()
        cls.pause_with_space()
        cls.move_with_the_keys()
        cls.look_at_the_meters()
        cls.picture = page.evaluate(PICTURE_AGAINST_TUNE, timeout=60)
        cls.buffer_mismatch = rendered_buffer_mismatch(page, CONFORMANCE_DIR, "watched.tune")
        page.press("Escape")
        page.wait_for("watched.closedAt !== undefined", timeout=10)
        cls.states["ended"] = page.evaluate(STATE)
        cls.ended = page.evaluate("({ audio: watched.audio.state, run: run === null })")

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
    def seek_beyond_the_render(cls):
        """Soon after playback starts, a click near the end of the overview, where the render
        has not been yet: what is heard from there waits until it is final."""
        page = cls.page
        page.wait_for("overview.drawnUpTo > 0", timeout=10)  # its first screen frame
        cls.drawn_while_rendering = page.evaluate(DRAWN_SO_FAR)
        page.evaluate(INSTALL_TAP % 12)
        cls.beyond = TOTAL_FRAMES * 9 // 10
        cls.done_at_click = page.evaluate("Atomics.load(overview.tune.framesDone, 0)")
        cls.click_overview_at(0.9)
        page.wait_for("document.getElementById('note').textContent", timeout=RENDER_SECONDS)
        time.sleep(1)  # for playback to reach the frames it waited for
        cls.tap_beyond = page.evaluate(READ_TAP % cls.beyond, timeout=60)

    @classmethod
    def seek_to_the_middle(cls):
        page = cls.page
        page.evaluate(INSTALL_TAP % 3)
        cls.click_overview_at(0.5)
        cls.progress_after_middle = page.wait_for(
            "(() => { const p = %s; return p === '50%% played' ? p : null; })()" % PROGRESS, timeout=2)
        time.sleep(1.5)
        cls.tap_middle = page.evaluate(READ_TAP % (TOTAL_FRAMES // 2), timeout=60)

    @classmethod
    def pause_with_space(cls):
        """Space pauses: the position and the percentage stand still for two seconds, and
        nothing is handed out meanwhile; Space again goes on from the same frame."""
        page = cls.page
        page.press("Space")
        time.sleep(0.1)  # for the quantum under way
        page.evaluate(INSTALL_TAP % 3)
        cls.paused = [page.evaluate("[%s, %s]" % (POSITION, PROGRESS))]
        cls.states["paused"] = page.evaluate(STATE)
        time.sleep(2)
        cls.paused.append(page.evaluate("[%s, %s]" % (POSITION, PROGRESS)))
        cls.quanta_while_paused = page.evaluate("Atomics.load(tap.quanta, 0)")
        page.press("Space")
        time.sleep(1)
        cls.tap_resumed = page.evaluate(READ_TAP % cls.paused[0][0], timeout=60)
        cls.states["resumed"] = page.evaluate(STATE)

    @classmethod
    def move_with_the_keys(cls):
        """Paused, so that the position holds still: the arrows move it by 5 s, Home on the
        overview to the start."""
        page = cls.page
        page.press("Space")
        start = page.evaluate(POSITION)
        moves = [start]
        for key in ("ArrowRight", "ArrowLeft", "ArrowLeft"):
            page.press(key)
            moves.append(page.evaluate(POSITION))
        page.evaluate("overview.element.focus()")
        page.press("Home")
        moves.append(page.evaluate(POSITION))
        cls.key_moves = moves
        # Back to where the meters are looked at, paused.
        page.evaluate("seekTo(watched, %d)" % (start + 2 * SEEK_STEP))

    @classmethod
    def look_at_the_meters(cls):
        page = cls.page
        time.sleep(2.5)  # for the meters to fall to the level at the playhead
        cls.meters = page.evaluate("({ position: %s, block: meters.block, shown: meters.shown,"
                                   " peaks: meters.peaksOf(meters.block),"
                                   " first: Array.from({ length: %d }, (_, b) => meters.peaksOf(b)) })"
                                   % (POSITION, PLAIN_LOOP_BLOCKS))
        cls.plain_peaks = plain_loop_peaks(CONFORMANCE_DIR)

    def check_tap(self, tap, first):
        """Every quantum played only published frames; from the seek on, each quantum follows
        the last, and the frames handed out are the tune's from there."""
        for position, count, published in tap["quanta"]:
            self.assertLessEqual(position + count, published, tap["quanta"][:20])
        self.assertIsNotNone(tap["same"], "no quantum started at frame %d" % first)
        after = tap["quanta"][tap["at"]:]
        for (position, count, _), (following, _, _) in zip(after, after[1:]):
            self.assertEqual(following, position + count)
        self.assertTrue(tap["same"], "the frames played from %d on are not the rendered ones" % first)

    def test_the_overview_is_drawn_while_the_render_runs(self):
        drawn = self.drawn_while_rendering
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

    def test_a_seek_beyond_the_render_plays_only_final_frames(self):
        self.assertLess(self.done_at_click, self.beyond, "the render had passed the click")
        self.check_tap(self.tap_beyond, self.beyond)

    def test_a_seek_to_the_middle_plays_the_tune_from_there(self):
        self.assertEqual(self.progress_after_middle, "50% played")
        self.check_tap(self.tap_middle, TOTAL_FRAMES // 2)
        self.assertGreater(self.tap_middle["frames"], SAMPLE_RATE)

    def test_space_pauses_and_goes_on_from_the_same_frame(self):
        self.assertEqual(self.paused[0], self.paused[1])
        self.assertEqual(self.quanta_while_paused, 0)
        self.check_tap(self.tap_resumed, self.paused[0][0])
        self.assertEqual(self.tap_resumed["at"], 0)

    def test_the_arrows_move_by_five_seconds(self):
        start = self.key_moves[0]
        self.assertEqual(self.key_moves, [start, start + SEEK_STEP, start, start - SEEK_STEP, 0])

    def test_the_meters_show_the_peaks_at_the_playhead(self):
        meters = self.meters
        self.assertEqual(meters["block"], meters["position"] // BLOCK_FRAMES)
        # In decibels, from the empty meter (-48) to the full one (+6).
        expected = [min(6, max(-48, 20 * math.log10(p))) if p > 0 else -48 for p in meters["peaks"]]
        for shown, wanted in zip(meters["shown"], expected):
            self.assertAlmostEqual(shown, wanted, places=9)
        self.assertGreater(sum(p > 0 for p in meters["peaks"]), 3, meters)

    def test_the_published_peaks_are_the_plain_loops(self):
        published = [p for block in self.meters["first"] for p in block]
        self.assertEqual(published, self.plain_peaks)
        self.assertGreater(sum(p > 0 for p in published), 0)

    def test_the_buttons_say_what_can_be_done(self):
        # Play, Pause, Stop, Write WAV
        expected = {"before playing": [True, False, False, True], "playing": [False, True, True, False],
                    "rendered": [False, True, True, False], "paused": [False, True, True, False],
                    "resumed": [False, True, True, False], "ended": [True, False, False, True]}
        for moment, buttons in expected.items():
            self.assertEqual(self.states[moment]["buttons"], buttons, moment)
        self.assertEqual(self.states["paused"]["pause"], "Resume")
        self.assertEqual(self.states["resumed"]["pause"], "Pause")
        self.assertEqual([self.states[m]["overviewDisabled"] for m in ("before playing", "playing", "ended")],
                         ["true", "false", "true"])
        self.assertEqual(self.ended, {"audio": "closed", "run": True})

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
