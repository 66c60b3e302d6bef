"""The render in the page on as many threads as the browser reports cores (as Chromium is
told to report them), bounded: one core, three, and more than the bound. Each time the page
renders the reference bytes as it loads, says how long it took on how many threads, and has
a pool of workers that many strong and one for a WAV export beside the render (none for one
thread), made once: the same workers after a run.

Called as: render_threads_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import re
import sys
import time
import unittest

from web_common import check_no_errors, opened_page, rendered_buffer_mismatch, site_folder

RENDER_SECONDS = 300
GONE_SECONDS = 10
MAX_THREADS = 8

# (cores the browser reports, threads the render takes)
CASES = [(1, 1), (3, 3), (64, MAX_THREADS)]

NOTE = "document.getElementById('note').textContent"


def pool(threads):
    """The workers of a page whose render takes that many threads: the synthesizer's own, and
    one per thread of the module and one for the export (none when the render runs on the
    synthesizer's worker alone)."""
    return sorted(["render_worker.js"] + ["pelloquin.worker.js"] * (threads + 1 if threads > 1 else 0))


class RenderThreads(unittest.TestCase):
    def test_the_render_takes_the_threads_the_browser_reports_and_gives_the_same_bytes(self):
        for cores, threads in CASES:
            with self.subTest(cores=cores), opened_page(site_folder()) as (page, chrome, _):
                chrome.send("Emulation.setHardwareConcurrencyOverride",
                            {"hardwareConcurrency": cores}, session=page.session)
                page.reload()
                page.wait_for("document.getElementById('console').textContent.includes('\\n')"
                              " && !document.getElementById('play').disabled", timeout=30)
                note = page.wait_for(NOTE, timeout=RENDER_SECONDS)
                print("%d cores: %s" % (cores, note))
                found = re.fullmatch(r"Rendered in \d+\.\d\d s on (one thread|(\d+) threads) "
                                     r"\(\d+\.\dx real time\)\.", note)
                self.assertTrue(found, note)
                self.assertEqual(int(found.group(2) or 1), threads)
                # The page before the reload takes its workers with it, in a while.
                deadline = time.monotonic() + GONE_SECONDS
                while [name for name, _ in chrome.workers()] != pool(threads) and time.monotonic() < deadline:
                    time.sleep(0.1)
                workers = chrome.workers()
                self.assertEqual([name for name, _ in workers], pool(threads))
                self.assertEqual(rendered_buffer_mismatch(page, CONFORMANCE_DIR, "synth.tune"), "")
                page.click("play")
                page.wait_for("run.playback && run.playback.firstAudioFrame !== null", timeout=60)
                page.evaluate("void (window.watched = run.playback)")
                page.click("stop")
                page.wait_for("watched.closedAt !== undefined", timeout=10)
                self.assertEqual(chrome.workers(), workers)
                check_no_errors(chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
