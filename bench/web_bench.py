"""The render benchmark in a browser (`make bench-web`): serves the browser build's
bench/ page as `make serve-web` serves the site, runs it in headless Chromium (Debian's, as
the browser tests run it) and prints what it prints: the wall times of the whole render at
each thread count, every render checked against the reference digest, and with --profile
where each render's time went, per step and per unit kind, as `make bench PROFILE=1` prints
it natively. Time it through the machine's measuring lock.

Called as: web_bench.py BUILD_WEB_FOLDER CONFORMANCE_DIR THREADS [--profile]
  (THREADS such as 1,2,4,8)
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser  # noqa: E402

DEADLINE_SECONDS = 1200


def main():
    site, conformance, threads = sys.argv[1:4]
    with open(os.path.join(conformance, "digests.sha256")) as f:
        digest = next(line.split()[0] for line in f if line.split()[1] == "buffer.f32")
    args = ",".join([digest] + threads.split(",") + sys.argv[4:])
    with tempfile.TemporaryDirectory(prefix="pelloquin-bench-") as home, browser.Server(site) as served, \
            browser.Browser(dict(os.environ, HOME=home)) as chrome:
        page = chrome.open_page(served.url + "bench/bench.html?args=" + args)
        deadline = time.monotonic() + DEADLINE_SECONDS
        shown = 0
        while True:
            text = page.evaluate("document.getElementById('out').textContent")
            sys.stdout.write(text[shown:])
            sys.stdout.flush()
            shown = len(text)
            status = page.evaluate("window.benchExit")
            if status is not None:
                break
            if time.monotonic() > deadline:
                print("web_bench: no end within %d s" % DEADLINE_SECONDS)
                return 1
            time.sleep(0.5)
        print("Chromium:", chrome.send("Browser.getVersion")["product"])
        for error in chrome.errors:
            print("error in the page:", error)
        return status


if __name__ == "__main__":
    sys.exit(main())
