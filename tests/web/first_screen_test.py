"""The page's first screen, in headless Chromium, on a desktop and a phone, before anyone
presses anything: what it is (the tune's title, its author and length, at the top); one
primary control to play it, with an icon and a label, on the first screen; the controls
that cannot act yet drawn as such, not only fainter; the tune's picture, there within a
second of the page's start without being asked for, and the tune's; the program's console
text kept exactly as the program prints it but below the player and folded, its terminal
hints not shown as instructions; and the keys listed.

Called as: first_screen_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import sys
import unittest

from web_common import (BANNER, PICTURE_AGAINST_TUNE, check_no_errors, console_bytes, open_for,
                        wait_for_the_render, wait_for_the_tunes_length)

PHONE = {"width": 375, "height": 740, "deviceScaleFactor": 2, "mobile": True}
DESKTOP = {"width": 1100, "height": 720, "deviceScaleFactor": 1, "mobile": False}
# From the start of the page's load to the picture's first columns.
PICTURE_MILLISECONDS = 1000
KEYS = [["Space", "play, pause"], ["← →", "5 s back, on"], ["PageDown PageUp", "30 s back, on"],
        ["Home End", "start, end"], ["M", "mute"], ["L", "loop"], ["Esc", "stop"]]

# Where the first things are, on the screen (CSS pixels from the top of the page).
LOOK = """(() => {
  const box = (selector) => { const r = document.querySelector(selector).getBoundingClientRect();
                              return { top: r.top + scrollY, bottom: r.bottom + scrollY, area: r.width * r.height }; };
  const style = (selector) => { const s = getComputedStyle(document.querySelector(selector));
                                return { border: s.borderTopStyle, background: s.backgroundColor,
                                         opacity: s.opacity, cursor: s.cursor, colour: s.color }; };
  const firstText = [...document.querySelectorAll('main *')].find((e) => e.children.length === 0 &&
                                                                          e.textContent.trim() !== '');
  const buttons = [...document.querySelectorAll('button')].map((b) => [b.id, box('#' + b.id).area]);
  return {
    screen: innerHeight, title: document.querySelector('h1').textContent,
    byline: document.getElementById('byline').textContent, firstText: firstText.textContent,
    titleBox: box('h1'), overviewBox: box('#overview'), playBox: box('#play'), playerBox: box('#player'),
    programBox: box('#program'), meters: box('#meters'),
    largest: buttons.sort((a, b) => b[1] - a[1])[0][0],
    play: { label: document.querySelector('#play .label').textContent, disabled: document.getElementById('play').disabled,
            icon: document.querySelector('#play svg use').getAttribute('href') },
    disabledStop: style('#stop'), enabledLoop: style('#loop'), stopDisabled: document.getElementById('stop').disabled,
    folded: !document.getElementById('program').open,
    shownText: document.body.innerText,
    terminal: [...document.querySelectorAll('#console .terminal')].map((e) => e.textContent),
    keys: [...document.querySelectorAll('#keys > div')].map((d) => [
      [...d.querySelectorAll('kbd')].map((k) => k.textContent).join(' '), d.querySelector('dd').textContent]),
  };
})()"""


class TheFirstScreen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls)
        page = cls.page
        # Unasked: the picture's first columns (a second is the promise; a deadline far
        # beyond it, so that a picture that never comes fails soon), then the whole render.
        page.wait_for("overview.firstDrawnAt !== null", timeout=10)
        wait_for_the_render(page)
        page.wait_for("overview.summed === synth.tune.totalFrames", timeout=5)  # its next screen frame
        cls.untouched = page.evaluate("({ runs, run: run === null, firstDrawnAt: overview.firstDrawnAt })")
        cls.picture = page.evaluate(PICTURE_AGAINST_TUNE, timeout=60)
        cls.console = console_bytes(page)
        cls.looks = {}
        for name, metrics in (("desktop", DESKTOP), ("phone", PHONE)):
            cls.chrome.send("Emulation.setDeviceMetricsOverride", metrics, session=page.session)
            page.reload()
            wait_for_the_tunes_length(page)
            cls.looks[name] = page.evaluate(LOOK)

    def test_the_top_says_what_this_is(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                self.assertEqual(looks["title"], "Pelloquin")
                self.assertEqual(looks["byline"], "by Vardo/KORiVA · 3:32")
                self.assertEqual(looks["firstText"], "Pelloquin")
                self.assertLess(looks["titleBox"]["bottom"], looks["overviewBox"]["top"])

    def test_one_primary_control_on_the_first_screen(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                self.assertEqual(looks["play"], {"label": "Play", "disabled": False, "icon": "#icon-play"})
                self.assertEqual(looks["largest"], "play")
                self.assertLessEqual(looks["playBox"]["bottom"], looks["screen"], looks["playBox"])

    def test_a_control_that_cannot_act_looks_it_not_only_fainter(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                self.assertTrue(looks["stopDisabled"])
                stop, loop = looks["disabledStop"], looks["enabledLoop"]
                self.assertEqual(stop["opacity"], loop["opacity"])
                self.assertEqual((stop["border"], stop["cursor"]), ("dashed", "not-allowed"))
                self.assertEqual(loop["border"], "solid")
                self.assertNotEqual(stop["background"], loop["background"])
                self.assertNotEqual(stop["colour"], loop["colour"])

    def test_the_picture_is_there_within_a_second_unasked(self):
        untouched = self.untouched
        print("the picture's first columns %.0f ms after the page's start" % untouched["firstDrawnAt"])
        self.assertEqual((untouched["runs"], untouched["run"]), (0, True))
        self.assertLessEqual(untouched["firstDrawnAt"], PICTURE_MILLISECONDS)
        self.assertLessEqual(self.picture["worst"], 1.0, self.picture["where"])

    def test_the_console_is_kept_below_the_player_and_folded(self):
        self.assertEqual(self.console, BANNER)
        for name, looks in self.looks.items():
            with self.subTest(name):
                self.assertTrue(looks["folded"])
                self.assertGreater(looks["programBox"]["top"], looks["playerBox"]["bottom"])
                self.assertGreater(looks["programBox"]["top"], looks["meters"]["bottom"])
                # Its hints for a terminal are not among what the page shows.
                for line in BANNER.decode().splitlines():
                    self.assertNotIn(line, looks["shownText"])
                self.assertEqual(looks["terminal"], ["Use -wav to write to WAV file.\n"])

    def test_the_keys_are_listed(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                self.assertEqual(looks["keys"], KEYS)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
