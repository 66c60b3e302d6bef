"""The music to see and to take apart, in headless Chromium: the notes around the playhead as
a tracker shows them, against the song's note sequence (song/pelloquin.cpp) at three moments
(the start, a moment in the middle while playing, the end), each note named by the pitch the
Oscillator gives it; and instruments muted and played alone from their strips: the mix heard,
pictured and written is the plain sample loop's with those instruments left out (the digests
kept for it), the WAV file under a name of its own, playback goes on in the new mix at the
same frame, and the whole mix stays the reference, heard and written (under the program's
own name) once nothing is muted again.

Called as: instruments_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import math
import os
import re
import sys
import unittest

from browser import SOURCE_DIR
from web_common import (BUFFER_DIGEST, INSTALL_TAP, READ_TAP, SAMPLE_RATE,
                        check_no_errors, open_for, reference_digest, sha256_of, start_playing,
                        wait_for_the_render)

RENDER_SECONDS = 300
SAMPLES_PER_TICK = 3758
TICKS_PER_PATTERN = 16
PATTERNS_PER_TRACK = 156
INSTRUMENTS = 11
ROWS_AROUND = 4
# The Oscillator's pitch: cycles per sample at pitch 0 in note mode, and the step to an octave.
NOTE_RATE_SCALE = 0.00009269613656215369701385498046875
NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]

# The pattern view as the page shows it: the position line, the pattern numbers, and each
# row's label, cells and their classes; the current row's index among the rows.
VIEW = """(() => {
  const table = document.querySelector('#patterns table');
  const rows = [...table.tBodies[0].rows].map((row) => [...row.cells].map((c) => [c.textContent, c.className]));
  const patterns = [...table.tHead.rows[1].cells].slice(1).map((c) => c.textContent);
  const current = [...table.tBodies[0].rows].findIndex((row) => row.classList.contains('current'));
  return { position: document.querySelector('#patterns .position').textContent, patterns, rows, current };
})()"""

# The digest of a render of the page (its index), as BUFFER_DIGEST takes a tune.
RENDER_DIGEST = BUFFER_DIGEST % ("synth.renders[%d]", "%r")
MIX_HEARD = "mixIsHeard() && synth.tune.done"


def song_table(name):
    """A byte table of the song's source, in order."""
    with open(os.path.join(SOURCE_DIR, "song", "pelloquin.cpp")) as f:
        source = f.read()
    body = re.search(r"\b%s\[\] = \{(.*?)\};" % name, source, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [int(value, 16) for value in re.findall(r"0x([0-9A-Fa-f]{2})", body)]


PATTERN_LIST = song_table("kPatternList")
PATTERN_TABLE = song_table("kPatternTable")


def code_at(instrument, tick):
    pattern = PATTERN_LIST[PATTERNS_PER_TRACK * instrument + tick // TICKS_PER_PATTERN]
    return PATTERN_TABLE[TICKS_PER_PATTERN * pattern + tick % TICKS_PER_PATTERN]


def pitch_name(note):
    """The note the Oscillator sounds for a note number, by its frequency: the nearest key of
    the equal temperament with A4 at 440 Hz, in scientific pitch notation."""
    hertz = SAMPLE_RATE * NOTE_RATE_SCALE * 2 ** (note / 12)
    key = round(12 * math.log2(hertz / 440) + 57)  # semitones from C0
    return NAMES[key % 12] + str(key // 12).replace("-", "\u2212")


def expected_cell(instrument, tick):
    """What a tracker shows for an instrument at a tick: the note's name at a note-on, "==="
    at a release, a dot at a hold; a release that follows one (or comes before any note) is
    one that changes nothing heard."""
    code = code_at(instrument, tick)
    if code == 1:
        return ["\u00b7", "hold"]
    if 2 <= code <= 127:
        return [pitch_name(code), "on"]
    before = next((code_at(instrument, t) for t in range(tick - 1, -1, -1) if code_at(instrument, t) != 1), 0)
    return ["===", "off again" if not 2 <= before <= 127 else "off"]


def expected_view(tick):
    rows = []
    for t in range(tick - ROWS_AROUND, tick + ROWS_AROUND + 1):
        if 0 <= t < PATTERNS_PER_TRACK * TICKS_PER_PATTERN:
            label = "%02d" % (t % TICKS_PER_PATTERN)
            rows.append([[label, ""]] + [expected_cell(i, t) for i in range(INSTRUMENTS)])
        else:
            rows.append([["", ""]] + [["", ""] for _ in range(INSTRUMENTS)])
    position = tick // TICKS_PER_PATTERN
    return {"position": "Position %d of %d, row %d" % (position, PATTERNS_PER_TRACK, tick % TICKS_PER_PATTERN),
            "patterns": [str(PATTERN_LIST[PATTERNS_PER_TRACK * i + position]) for i in range(INSTRUMENTS)],
            "rows": rows, "current": ROWS_AROUND}


class TheInstruments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls, downloads=True)
        page = cls.page
        wait_for_the_render(page)
        cls.views = {}
        # The start, before anything is played.
        cls.views["the start"] = (0, cls.view())
        # A moment in the middle, while playing: paused there.
        start_playing(page)
        page.evaluate("seekTo(watched, 70 * 44100)")
        page.wait_for("positionOf(watched) > 70.3 * 44100", timeout=10)
        page.press("Space")
        frame = page.evaluate("positionOf(watched)")
        cls.views["1:10, playing"] = (frame // SAMPLES_PER_TICK, cls.view(frame))
        page.click("stop")
        page.wait_for("run === null", timeout=10)
        # The end: End between runs.
        page.evaluate("document.activeElement.blur()")
        page.press("End")
        cls.views["the end"] = (PATTERNS_PER_TRACK * TICKS_PER_PATTERN - 1, cls.view())

        # Instrument 4 muted: the mix without it, its file.
        cls.page.click("mute-4")
        cls.rendering_said = page.evaluate("mixState.textContent")
        cls.wav_waits = page.evaluate("document.getElementById('write-wav').disabled")
        cls.without_4 = cls.mix_heard()
        cls.without_4["file"] = cls.write_wav("vardo-pelloquin-without-4.wav")
        # Unmuted, the whole mix again at once, from the render of the page's load, written
        # under the program's own name; then 4 alone.
        cls.page.click("mute-4")
        cls.whole = cls.mix_heard()
        cls.whole["file"] = cls.write_wav("vardo-pelloquin.wav")
        cls.page.click("solo-4")
        cls.only_4 = cls.mix_heard()
        cls.only_4["file"] = cls.write_wav("vardo-pelloquin-only-4.wav")
        cls.strips = page.evaluate("[...document.querySelectorAll('.meter')].map((m) => m.classList.contains('left-out'))")

        # While playing: 4 alone still, then the whole mix; playback goes on at the same frame
        # in the mix now heard.
        cls.page.click("solo-4")
        cls.page.click("mute-0")
        page.wait_for(MIX_HEARD, timeout=RENDER_SECONDS)
        start_playing(page)
        page.evaluate(INSTALL_TAP % ("watched", 8))
        page.wait_for("positionOf(watched) > 44100", timeout=10)
        cls.page.click("mute-0")  # the whole mix, which is rendered: at once
        page.wait_for(MIX_HEARD, timeout=RENDER_SECONDS)
        swapped_at = page.evaluate("positionOf(watched)")
        # Played on for most of a second past the swap, in the mix now heard.
        page.wait_for("positionOf(watched) > %d" % (swapped_at + 1024 + 0.75 * SAMPLE_RATE), timeout=10)
        quanta = page.evaluate("(() => { const n = Atomics.load(tap.quanta, 0); const q = [];"
                               " for (let i = 0; i < n; ++i) q.push(tap.quanta[1 + 3 * i]); return q; })()")
        after = next(first for first in quanta if first >= swapped_at + 1024)
        cls.played_after_swap = page.evaluate(READ_TAP % after, timeout=60)
        cls.played_heard = page.evaluate("[synth.tune.index, synth.tune.muted, watched.tune === synth.tune]")
        page.click("stop")
        cls.untouched = page.evaluate(RENDER_DIGEST % (0, reference_digest(CONFORMANCE_DIR, "buffer.f32")),
                                      timeout=120)["whole"]

    @classmethod
    def view(cls, frame=None):
        """The view once it shows the frame's tick (the shown position's, by default)."""
        at = "shownPosition()" if frame is None else str(frame)
        cls.page.wait_for("patterns.shownTick === Math.min(Math.floor(%s / %d), patterns.totalTicks - 1)"
                          % (at, SAMPLES_PER_TICK), timeout=10)
        return cls.page.evaluate(VIEW)

    @classmethod
    def mix_heard(cls):
        """Once the mix asked for is heard and rendered: the index of its render, what it
        leaves out, what the page says of it and its digest."""
        page = cls.page
        page.wait_for(MIX_HEARD, timeout=RENDER_SECONDS)
        index, muted = page.evaluate("[synth.tune.index, synth.tune.muted]")
        digest = page.evaluate(RENDER_DIGEST % (index, ""), timeout=120)["whole"]
        return {"render": index, "muted": muted, "said": page.evaluate("mixState.textContent"),
                "digest": digest, "overview": page.evaluate("overview.tune.samples === synth.tune.samples")}

    @classmethod
    def write_wav(cls, name):
        """Write WAV pressed: the file the browser saves, its name and digest."""
        for left in os.listdir(cls.downloads):
            os.remove(os.path.join(cls.downloads, left))
        cls.page.click("write-wav")
        state = cls.chrome.wait_event("Browser.downloadProgress",
                                      lambda params: params["state"] in ("completed", "canceled"),
                                      timeout=RENDER_SECONDS)["state"]
        cls.page.wait_for("!document.getElementById('write-wav').disabled", timeout=30)
        path = os.path.join(cls.downloads, name)
        return {"state": state, "files": os.listdir(cls.downloads),
                "digest": sha256_of(path) if os.path.exists(path) else None,
                "link": cls.page.evaluate("document.querySelector('#download a').textContent")}

    def test_the_notes_around_the_playhead_are_the_songs(self):
        for moment, (tick, view) in self.views.items():
            with self.subTest(moment):
                expected = expected_view(tick)
                for key in ("position", "patterns", "current"):
                    self.assertEqual(view[key], expected[key], key)
                for got, want in zip(view["rows"], expected["rows"]):
                    self.assertEqual(got, want)

    def test_note_names_are_the_pitches_the_oscillator_plays(self):
        # Note 81 sounds at 440 Hz, 69 at 220 Hz; the tune's lowest note, 12, at 8.2 Hz.
        self.assertEqual([pitch_name(n) for n in (81, 69, 60, 58, 12)], ["A4", "A3", "C3", "A#2", "C\u22121"])
        # At the start instrument 0 starts note 58 (pattern 1's first NoteCode).
        self.assertEqual(self.views["the start"][1]["rows"][ROWS_AROUND][1], ["A#2", "on"])

    def test_a_muted_instrument_is_left_out_of_the_mix_heard_pictured_and_written(self):
        self.assertEqual(self.rendering_said, "Rendering the mix without 4\u2026")
        self.assertTrue(self.wav_waits)  # until the mix asked for is the one heard
        mix = self.without_4
        self.assertEqual((mix["render"], mix["muted"], mix["said"]), (1, 1 << 4, "Playing the mix without 4."))
        self.assertEqual(mix["digest"], reference_digest(CONFORMANCE_DIR, "buffer.f32:without-4"))
        self.assertTrue(mix["overview"])
        self.assertEqual(mix["file"], {"state": "completed", "files": ["vardo-pelloquin-without-4.wav"],
                                       "digest": reference_digest(CONFORMANCE_DIR, "vardo-pelloquin-without-4.wav"),
                                       "link": "Save vardo-pelloquin-without-4.wav"})

    def test_an_instrument_played_alone_is_the_mix_of_it_alone(self):
        mix = self.only_4
        others = sum(1 << i for i in (0, 1, 2, 3, 5, 6, 7, 10))  # 8 and 9 have no output
        self.assertEqual((mix["muted"], mix["said"]), (others, "Playing the mix of 4 alone."))
        self.assertEqual(mix["digest"], reference_digest(CONFORMANCE_DIR, "buffer.f32:only-4"))
        self.assertEqual(mix["file"]["files"], ["vardo-pelloquin-only-4.wav"])
        self.assertEqual(mix["file"]["digest"], reference_digest(CONFORMANCE_DIR, "vardo-pelloquin-only-4.wav"))
        self.assertEqual(self.strips, [i not in (4, 8, 9) for i in range(INSTRUMENTS)])

    def test_the_whole_mix_stays_the_reference(self):
        whole = self.whole
        self.assertEqual((whole["render"], whole["muted"], whole["said"]), (0, 0, ""))
        self.assertEqual(whole["digest"], reference_digest(CONFORMANCE_DIR, "buffer.f32"))
        self.assertEqual(whole["file"], {"state": "completed", "files": ["vardo-pelloquin.wav"],
                                         "digest": reference_digest(CONFORMANCE_DIR, "vardo-pelloquin.wav"),
                                         "link": "Save vardo-pelloquin.wav"})
        self.assertEqual(self.untouched, reference_digest(CONFORMANCE_DIR, "buffer.f32"))

    def test_playback_goes_on_in_the_new_mix(self):
        self.assertEqual(self.played_heard, [0, 0, True])
        self.assertTrue(self.played_after_swap["same"], self.played_after_swap)
        self.assertGreater(self.played_after_swap["frames"], 0.5 * SAMPLE_RATE)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
