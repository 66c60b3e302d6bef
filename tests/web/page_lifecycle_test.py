"""The page's life in headless Chromium, with its audio on a PulseAudio null sink: when the
visitor goes to another page, the browser keeps this one in its back/forward cache, and on
pagehide the page lets go of everything it holds: the WAV file's object URL, the audio
output, the synthesizer's worker with its threads and its memory. Back again, the page
starts anew (a new synthesizer, which renders and plays) and holds no more than before it
went; a reload, likewise.

Called as: page_lifecycle_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import json
import sys
import time
import unittest

from web_common import open_for, sound_server_streams, start_playing, wait_for_the_render

# The module's memory alone is 160 MB: a page that kept it, or kept a second one, would
# hold that much more.
MEMORY_SLACK = 50 * 2**20
GONE_SECONDS = 10
# Whether an object URL still gives its file.
URL_GIVES_FILE = "fetch(%s).then((answer) => answer.ok, () => false)"
REVOKED_FETCH = "log: Failed to load resource: net::ERR_FILE_NOT_FOUND"



class ThePagesLife(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, cls.pulse = open_for(cls, downloads=True)
        page, chrome = cls.page, cls.chrome
        wait_for_the_render(page)
        page.evaluate("window.addEventListener('pageshow', (event) => {"
                      " window.shown = (window.shown || []).concat([event.persisted]); })")
        cls.held_at_load = cls.held()
        cls.workers_at_load = chrome.workers()
        page.click("write-wav")
        chrome.wait_event("Browser.downloadProgress", lambda params: params["state"] == "completed", timeout=120)
        page.wait_for("run === null", timeout=30)
        cls.wav_url = page.evaluate("document.querySelector('#download a').href")
        cls.url_gave_file = page.evaluate(URL_GIVES_FILE % json.dumps(cls.wav_url))
        start_playing(page)
        cls.streams_playing = len(sound_server_streams(cls.pulse))
        cls.held_before_leaving = cls.held()

        cls.away()
        cls.back()
        cls.reload()

    @classmethod
    def held(cls):
        cls.chrome.collect_garbage()
        return cls.chrome.renderer_memory()

    @classmethod
    def away(cls):
        """To another page: this one is hidden, and kept."""
        chrome, page = cls.chrome, cls.page
        chrome.send("Page.navigate", {"url": "about:blank"}, session=page.session)
        deadline = time.monotonic() + GONE_SECONDS
        while (chrome.workers() or len(sound_server_streams(cls.pulse)) > 1) and time.monotonic() < deadline:
            time.sleep(0.1)
        cls.while_away = {"workers": chrome.workers(), "streams": len(sound_server_streams(cls.pulse))}

    @classmethod
    def back(cls):
        """Back to the page, from the browser's history."""
        chrome, page = cls.chrome, cls.page
        history = chrome.send("Page.getNavigationHistory", session=page.session)
        entry = history["entries"][history["currentIndex"] - 1]
        chrome.send("Page.navigateToHistoryEntry", {"entryId": entry["id"]}, session=page.session)
        page.wait_for("window.shown !== undefined", timeout=30)
        cls.shown = page.evaluate("window.shown")
        page.wait_for("synth !== null && synth.tune !== null", timeout=30)  # a new synthesizer
        cls.not_cached = [event["params"]["notRestoredExplanations"] for event in chrome._events
                          if event["method"] == "Page.backForwardCacheNotUsed"]
        cls.url_gives_file_after = page.evaluate(URL_GIVES_FILE % json.dumps(cls.wav_url))
        cls.links_after = page.evaluate("document.querySelectorAll('#download a').length")
        wait_for_the_render(page)
        cls.workers_back = chrome.workers()
        start_playing(page)
        page.press("Escape")
        page.wait_for("run === null", timeout=10)
        cls.held_back = cls.held()

    @classmethod
    def reload(cls):
        page = cls.page
        page.reload()
        wait_for_the_render(page)
        cls.held_after_reload = cls.held()
        cls.workers_after_reload = cls.chrome.workers()
        print("the renderer processes' memory (MB): at load %d, playing with a file %d, back %d, reloaded %d"
              % tuple(m // 2**20 for m in (cls.held_at_load, cls.held_before_leaving, cls.held_back,
                                           cls.held_after_reload)))

    def test_the_browser_keeps_the_page_in_its_history(self):
        self.assertEqual(self.shown, [True], self.not_cached)

    def test_pagehide_lets_go_of_the_file(self):
        self.assertTrue(self.url_gave_file)
        self.assertFalse(self.url_gives_file_after)
        self.assertEqual(self.links_after, 0)

    def test_pagehide_lets_go_of_the_output_and_the_synthesizer(self):
        self.assertEqual(self.streams_playing, 2)  # the page's, and the one that keeps the sink going
        self.assertEqual(self.while_away, {"workers": [], "streams": 1})

    def test_back_again_the_page_starts_anew_and_holds_no_more(self):
        self.assertEqual(len(self.workers_back), len(self.workers_at_load))
        self.assertFalse(set(self.workers_back) & set(self.workers_at_load))
        self.assertLess(self.held_back - self.held_at_load, MEMORY_SLACK)

    def test_a_reload_holds_no_more(self):
        self.assertEqual(len(self.workers_after_reload), len(self.workers_at_load))
        self.assertLess(self.held_after_reload - self.held_at_load, MEMORY_SLACK)

    def test_nothing_is_reported_as_an_error(self):
        # The revoked URL's fetch above is reported as one, the file not found.
        errors = list(self.chrome.errors)
        if REVOKED_FETCH in errors:
            errors.remove(REVOKED_FETCH)
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
