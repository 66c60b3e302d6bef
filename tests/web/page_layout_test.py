"""The page as it fits its place, in headless Chromium: the keyboard alone (the focus order,
a visible focus, what the browser's accessibility tree names each control, a run played,
paused and ended from the keyboard); a phone and a desktop (nothing wider than the screen,
buttons large enough to touch, the overview redrawn to the tune at the new width); light
and dark after the system's setting, each readable, the picture redrawn in the new colours.
It also leaves the screenshots the README shows in the site folder (screenshots/).

Called as: page_layout_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import base64
import os
import sys
import time
import unittest

from web_common import (PICTURE_AGAINST_TUNE, check_no_errors, opened_page, site_folder,
                        wait_for_the_tunes_length)

RENDER_SECONDS = 300
PHONE = {"width": 375, "height": 740, "deviceScaleFactor": 2, "mobile": True}
DESKTOP = {"width": 1100, "height": 720, "deviceScaleFactor": 1, "mobile": False}
TOUCH_PIXELS = 44     # the smallest comfortable touch target, in CSS pixels
READABLE_CONTRAST = 4.5  # WCAG's minimum for text

FOCUSED = "document.activeElement.id"
LABEL = "document.querySelector('#play .label').textContent"
# Between runs, from the top: what can be used now (Stop cannot), the console's fold last.
ORDER_IDLE = ["overview", "play", "loop", "mute", "volume", "write-wav", "copy-link", "program-summary"]

# The contrast of an element's text against the first background behind it that is not
# transparent, as WCAG computes it.
CONTRAST = """((selector) => {
  const rgb = (colour) => colour.match(/[\\d.]+/g).map(Number);
  const luminance = ([r, g, b]) => [r, g, b].map((c) => c / 255)
    .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
    .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const element = document.querySelector(selector);
  let behind = element;
  while (rgb(getComputedStyle(behind).backgroundColor).length === 4 &&
         rgb(getComputedStyle(behind).backgroundColor)[3] === 0) behind = behind.parentElement;
  const [a, b] = [getComputedStyle(element).color, getComputedStyle(behind).backgroundColor]
    .map((c) => luminance(rgb(c)));
  return { contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), background: luminance(rgb(getComputedStyle(behind).backgroundColor)) };
})(%s)"""

# What sticks out of the screen, and the buttons too small to touch.
FIT = """(() => {
  const width = document.documentElement.clientWidth;
  const out = [...document.querySelectorAll('main *')].filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && (r.left < -0.5 || r.right > width + 0.5);
  }).map((e) => e.id || e.className || e.tagName);
  const small = [...document.querySelectorAll('button')].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.height < %d || r.width < %d;
  }).map((b) => b.id);
  const labels = [...document.querySelectorAll('.meter')].filter((m) => {
    const label = m.querySelector('span').getBoundingClientRect(), r = m.getBoundingClientRect();
    return label.left < r.left - 0.5 || label.right > r.right + 0.5;
  }).length;
  return { out, small, labels, scrollWidth: document.documentElement.scrollWidth, width };
})()""" % (TOUCH_PIXELS, TOUCH_PIXELS)

# The colour the picture is painted in, at the middle row of the left lane (inside the
# root mean square of a loud column), against the colour the page's style gives it.
PICTURE_COLOUR = """(() => {
  const lane = overview.lanes[0], x = Math.floor(overview.canvas.width / 2);
  const [r, g, b] = overview.context.getImageData(x, lane.top + Math.floor(lane.height / 2), 1, 1).data;
  const style = getComputedStyle(overview.element).getPropertyValue('--wave-rms').trim();
  const hex = '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');
  return { painted: hex, style };
})()"""


def accessible_controls(chrome, page):
    """Role and name of the page's controls, and a slider's value or a toggle's pressed
    state, as the browser's accessibility tree gives them to a screen reader."""
    chrome.send("Accessibility.enable", session=page.session)
    nodes = chrome.send("Accessibility.getFullAXTree", session=page.session)["nodes"]
    found = {}
    for node in nodes:
        role = node.get("role", {}).get("value")
        if role in ("button", "slider"):
            name = node.get("name", {}).get("value")
            value = node.get("value", {}).get("value")
            pressed = [p["value"]["value"] for p in node.get("properties", []) if p["name"] == "pressed"]
            found[name] = (role, pressed[0] if pressed else value)
    return found


class TheKeyboardAlone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder()))
        page = cls.page
        wait_for_the_tunes_length(page)
        cls.controls_idle = accessible_controls(cls.chrome, page)
        page.evaluate("document.activeElement.blur()")
        cls.order_idle, cls.outlines = [], []
        for _ in range(len(ORDER_IDLE)):
            page.press("Tab")
            cls.order_idle.append(page.evaluate(FOCUSED))
            cls.outlines.append(page.evaluate("(() => { const s = getComputedStyle(document.activeElement);"
                                              " return [document.activeElement.id, s.outlineStyle, s.outlineWidth]; })()"))
        # The console's fold opens from the keyboard, and the console takes the focus.
        page.press("Enter")
        page.press("Tab")
        cls.unfolded = page.evaluate("[document.getElementById('program').open, %s]" % FOCUSED)
        # To Play, and Enter: the primary control keeps the focus, now Pause.
        page.evaluate("document.getElementById('play').focus()")
        page.press("Enter")
        page.wait_for("!!(run && run.playback && run.playback.tune)", timeout=60)
        page.evaluate("void (window.watched = run.playback)")
        cls.focus_playing = page.evaluate(FOCUSED)
        page.press("Tab")
        cls.after_pause = page.evaluate(FOCUSED)
        page.press("Tab", shift=True)
        page.press("Space")  # on the primary control, which it presses once
        cls.paused = page.evaluate("[isPaused(watched), %s]" % LABEL)
        page.press("Space")
        cls.resumed = page.evaluate("[isPaused(watched), %s]" % LABEL)
        # Once the render is done and the slider has a second to show (a render can take
        # less than a second of playback).
        page.wait_for("document.getElementById('note').textContent"
                      " && Number(overview.element.getAttribute('aria-valuenow')) > 0", timeout=RENDER_SECONDS)
        cls.controls_playing = accessible_controls(cls.chrome, page)
        # Chromium 156's tree holds no aria-valuetext (its valuetext is empty): the attribute.
        cls.value_text = page.evaluate("overview.element.getAttribute('aria-valuetext')")
        page.press("Escape")
        page.wait_for("run === null", timeout=10)
        cls.focus_ended = page.evaluate(FOCUSED)

    def test_the_focus_goes_through_what_can_be_used_now(self):
        self.assertEqual(self.order_idle, ORDER_IDLE)
        self.assertEqual(self.unfolded, [True, "console"])
        self.assertEqual((self.focus_playing, self.after_pause), ("play", "stop"))
        self.assertEqual(self.focus_ended, "play")

    def test_the_focus_is_visible(self):
        for element, style, width in self.outlines:
            self.assertEqual((style, width), ("solid", "3px"), element)

    def test_space_on_the_pause_button_pauses_once(self):
        self.assertEqual(self.paused, [True, "Resume"])
        self.assertEqual(self.resumed, [False, "Pause"])

    def test_every_control_has_a_name(self):
        for controls, primary in ((self.controls_idle, "Play"), (self.controls_playing, "Pause")):
            for name in (primary, "Stop", "Write WAV", "Copy link"):
                self.assertEqual(controls.get(name, (None,))[0], "button", controls)
            for name in ("Loop", "Mute"):
                self.assertEqual(controls.get(name), ("button", "false"), controls)
            for name in ("Position in the tune", "Volume"):
                self.assertEqual(controls.get(name, (None,))[0], "slider", controls)
        self.assertGreater(self.controls_playing["Position in the tune"][1], 0)
        self.assertRegex(self.value_text, r"^\d:\d\d of 3:32$")

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


class PhoneAndDesktopLightAndDark(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder()))
        page = cls.page
        cls.emulate(DESKTOP, "light")
        page.click("play")
        page.wait_for("!!(run && run.playback && run.playback.tune)", timeout=60)
        page.evaluate("void (window.watched = run.playback)")
        page.wait_for("document.getElementById('note').textContent", timeout=RENDER_SECONDS)
        page.press("Space")
        page.evaluate("seekTo(watched, 70 * 44100)")
        cls.looks = {}
        for name, metrics, scheme in (("desktop-light", DESKTOP, "light"), ("phone-dark", PHONE, "dark"),
                                      ("phone-light", PHONE, "light"), ("desktop-dark", DESKTOP, "dark")):
            cls.emulate(metrics, scheme)
            cls.looks[name] = cls.look(name)

    @classmethod
    def emulate(cls, metrics, scheme):
        cls.chrome.send("Emulation.setDeviceMetricsOverride", metrics, session=cls.page.session)
        cls.chrome.send("Emulation.setEmulatedMedia",
                        {"features": [{"name": "prefers-color-scheme", "value": scheme}]},
                        session=cls.page.session)

    @classmethod
    def look(cls, name):
        page = cls.page
        width = page.evaluate("document.documentElement.clientWidth")
        page.wait_for("overview.canvas.width === Math.round(overview.element.getBoundingClientRect().width"
                      " * devicePixelRatio)", timeout=10)
        time.sleep(2)  # for the meters to settle at the playhead
        looks = {"width": width, "fit": page.evaluate(FIT),
                 "contrast": {selector: page.evaluate(CONTRAST % repr(selector))
                              for selector in ("h1", "#byline", "#console", "#note", "#time", "#play",
                                               "#stop", "#write-wav", "#instruments h2", ".meter span",
                                               "#keys dd", "kbd", "#program-summary")},
                 "picture": page.evaluate(PICTURE_AGAINST_TUNE, timeout=60),
                 "colour": page.evaluate(PICTURE_COLOUR)}
        # The screenshot while it plays from 1:10, the meters up; then paused there again.
        page.evaluate("seekTo(watched, 70 * 44100); document.activeElement.blur()")
        page.press("Space")
        page.wait_for("positionOf(watched) > 70.5 * 44100", timeout=10)
        page.evaluate("seekTo(watched, 70 * 44100)")
        page.wait_for("positionOf(watched) < 70.1 * 44100", timeout=10)
        shot = cls.chrome.send("Page.captureScreenshot", {"format": "png"}, session=page.session)
        page.press("Space")
        page.evaluate("seekTo(watched, 70 * 44100)")
        folder = os.path.join(site_folder(), "screenshots")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return looks

    def test_nothing_is_wider_than_the_screen_and_buttons_are_large_enough(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                fit = looks["fit"]
                self.assertEqual(fit["out"], [])
                self.assertLessEqual(fit["scrollWidth"], fit["width"])
                self.assertEqual(fit["small"], [])
                self.assertEqual(fit["labels"], 0)

    def test_the_picture_is_the_tune_at_each_width(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                picture = looks["picture"]
                self.assertLessEqual(picture["worst"], 1.0, picture["where"])
                ratio = (PHONE if "phone" in name else DESKTOP)["deviceScaleFactor"]
                self.assertEqual(picture["width"], picture["cssWidth"] * ratio)

    def test_light_and_dark_are_readable(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                for selector, found in looks["contrast"].items():
                    self.assertGreaterEqual(found["contrast"], READABLE_CONTRAST, (selector, found))
                background = looks["contrast"]["#note"]["background"]
                if "dark" in name:
                    self.assertLess(background, 0.05)
                else:
                    self.assertGreater(background, 0.8)

    def test_the_picture_takes_the_colours_of_the_scheme(self):
        for name, looks in self.looks.items():
            with self.subTest(name):
                self.assertEqual(looks["colour"]["painted"], looks["colour"]["style"])

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
