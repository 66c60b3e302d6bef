"""The page where the browser lacks what it needs, in headless Chromium: served by a plain
static server (no cross-origin isolation), under a host name that is not this machine's
(not a secure context), and with WebAssembly switched off. Each time the page says in one
line what is missing and what to do, every button stays disabled, and nothing is started,
thrown or left open: no worker, no audio stream. And a site copied without its audio
worklet: each Play says it cannot open the audio output, and closes what it opened.

Called as: missing_support_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

import browser
from web_common import check_no_errors, opened_page, site_folder, sound_server_streams

BUTTONS = ("play", "stop", "write-wav", "copy-link")
HEADERS = "Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy: require-corp"
# A name that this machine's resolver does not know, which Chromium is told to send to the
# loopback address: a page from it is a page from another machine, as far as the browser
# can tell.
FOREIGN_HOST = "pelloquin.test"

# (case, server, Chromium's flags, host name, words the line must hold)
CASES = [
    ("a plain static server", browser.PlainServer, (), None,
     ["not cross-origin isolated", "serve it with `make serve-web`, or a server that sends "
      "these two headers: " + HEADERS]),
    ("plain HTTP from another address", browser.Server,
     ("--host-resolver-rules=MAP %s 127.0.0.1" % FOREIGN_HOST,), FOREIGN_HOST,
     ["plain HTTP", "open it over HTTPS, or at http://localhost:"]),
    # Without its JavaScript compiler, as some hardened set-ups run it, Chromium has no
    # WebAssembly.
    ("WebAssembly switched off", browser.Server, ("--js-flags=--jitless",), None,
     ["no WebAssembly"]),
]

# What Chromium itself reports when a server sends the isolation headers to a page that is
# not a secure context: a fact about the server's answer, not an error of the page.
IGNORED_HEADER = "log: The Cross-Origin-Opener-Policy header has been ignored"


class WhatIsMissing(unittest.TestCase):
    def test_the_page_says_what_is_missing_and_starts_nothing(self):
        for case, server, flags, host, said in CASES:
            with self.subTest(case), opened_page(site_folder(), server=server, flags=flags,
                                                 host=host) as (page, chrome, pulse):
                for button in BUTTONS:
                    page.click(button)
                for key in ("Space", "Escape", "ArrowRight"):
                    page.press(key)
                time.sleep(0.5)  # for anything the clicks might have started
                text = page.console_text()
                self.assertEqual(text.count("\n"), 1, text)
                self.assertTrue(text.startswith("pelloquin: "), text)
                for words in said:
                    self.assertIn(words, text)
                # Shown above the player too, where the folded console would hide it.
                shown = page.evaluate("(() => { const p = document.getElementById('problem');"
                                      " return [p.hidden, p.textContent]; })()")
                self.assertEqual(shown, [False, text.rstrip("\n")])
                disabled = page.evaluate("[%s].map((id) => document.getElementById(id).disabled)"
                                         % ", ".join("'%s'" % b for b in BUTTONS))
                self.assertEqual(disabled, [True] * len(BUTTONS))
                self.assertEqual([url for url in chrome.targets if url.endswith(".js")], [])
                # Only the stream that keeps the null sink ticking: the page opened no audio.
                self.assertEqual(len(sound_server_streams(pulse)), 1, sound_server_streams(pulse))
                chrome.errors[:] = [e for e in chrome.errors if not e.startswith(IGNORED_HEADER)]
                check_no_errors(chrome)


    def test_a_play_that_cannot_open_its_output_closes_it(self):
        with tempfile.TemporaryDirectory(prefix="pelloquin-site-") as site:
            for name in os.listdir(site_folder()):
                if name.endswith((".html", ".js", ".wasm")) and name != "playback_worklet.js":
                    shutil.copy(os.path.join(site_folder(), name), site)
            with opened_page(site) as (page, chrome, pulse):
                for play in range(PLAYS):
                    page.click("play")
                    page.wait_for("run === null && document.getElementById('console').textContent"
                                  ".split('pelloquin: cannot open audio output').length === %d" % (play + 2),
                                  timeout=30)
                lines = page.console_text().split("\n")
                failures = [line for line in lines if line.startswith("pelloquin: cannot open audio output")]
                self.assertEqual(len(failures), PLAYS, lines)
                # Each play made an AudioContext, which the browser backs with a stream on
                # the sound server: all are closed again.
                deadline = time.monotonic() + 10
                while len(sound_server_streams(pulse)) > 1 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(len(sound_server_streams(pulse)), 1, sound_server_streams(pulse))
                # Chromium's own report of the missing file is all there is.
                errors = [e for e in chrome.errors if "playback_worklet.js" not in e and "404" not in e]
                self.assertEqual(errors, [])
                self.assertFalse(page.evaluate("document.getElementById('write-wav').disabled"))


PLAYS = 5

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
