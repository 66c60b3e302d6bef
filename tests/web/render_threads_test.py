"""The render in the page on as many threads as the browser reports cores (as Chromium is
told to report them), bounded: one core, three, and more than the bound. Each time the page
renders the reference bytes, says how long it took on how many threads, and each of its
runs has a pool of workers that many strong (none for one thread), gone with the run.

Called as: render_threads_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import re
import sys
import time
import unittest

from web_common import check_no_errors, opened_page, rendered_buffer_mismatch, site_folder

RENDER_SECONDS = 300
MAX_THREADS = 8

# (cores the browser reports, threads the render takes)
CASES = [(1, 1), (3, 3), (64, MAX_THREADS)]

NOTE = "document.getElementById('note').textContent"


def live_workers(chrome):
    """The scripts of the workers that run now, by file name."""
    targets = chrome.send("Target.getTargets")["targetInfos"]
    return sorted(t["url"].rsplit("/", 1)[-1] for t in targets if t["type"] == "worker")


def pool(threads):
    """The workers of a run on that many threads: its own, and one per thread of the module
    (none when the render runs on the run's worker alone)."""
    return sorted(["render_worker.js"] + ["pelloquin.worker.js"] * (threads if threads > 1 else 0))


class RenderThreads(unittest.TestCase):
    def test_the_render_takes_the_threads_the_browser_reports_and_gives_the_same_bytes(self):
        for cores, threads in CASES:
            with self.subTest(cores=cores), opened_page(site_folder()) as (page, chrome, _):
                chrome.send("Emulation.setHardwareConcurrencyOverride",
                            {"hardwareConcurrency": cores}, session=page.session)
                page.reload()
                page.wait_for("document.getElementById('console').textContent.includes('\\n')"
                              " && !document.getElementById('play').disabled", timeout=30)
                page.click("play")
                page.wait_for("run.playback && run.playback.tune", timeout=60)
                page.evaluate("window.watched = run.playback")
                during = live_workers(chrome)
                note = page.wait_for(NOTE, timeout=RENDER_SECONDS)
                print("%d cores: %s" % (cores, note))
                found = re.fullmatch(r"Rendered in \d+\.\d\d s on (one thread|(\d+) threads) "
                                     r"\(\d+\.\dx real time\)\.", note)
                self.assertTrue(found, note)
                self.assertEqual(int(found.group(2) or 1), threads)
                self.assertEqual(during, pool(threads))
                self.assertEqual(rendered_buffer_mismatch(page, CONFORMANCE_DIR, "watched.tune"), "")
                page.click("stop")
                page.wait_for("watched.closedAt !== undefined", timeout=10)
                deadline = time.monotonic() + 10
                while live_workers(chrome) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(live_workers(chrome), [])
                check_no_errors(chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
