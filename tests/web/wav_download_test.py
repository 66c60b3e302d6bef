"""Write WAV in the page, in headless Chromium, ten times: the banner and status lines the
console program prints, a download whose bytes are the reference WAV file, one object URL
at a time (each replaced one revoked), the browser's memory as it was after the first
write, and the link that saves the last file again. And a file asked for as the page loads,
while its render runs: a progress bar that follows the writing behind the render, and the
reference file at its end.

Called as: wav_download_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import os
import sys
import time
import unittest

from web_common import (BANNER, DONE, WAV_NAME, WRITING, check_no_errors, console_bytes,
                        on_cores, open_for, reference_digest, sha256_of)

RENDER_SECONDS = 300
WAV_BYTES = 37_519_916
WRITES = 10
# Each file is 37.5 MB: a page that kept them would grow by that much with every write.
MEMORY_SLACK = 50 * 2**20

LINK = "document.querySelector('#download a')"
# Whether an object URL still gives its file.
URL_GIVES_FILE = "fetch(%s).then((answer) => answer.ok, () => false)"


class WriteWavInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls, downloads=True)
        cls.console_at_start = console_bytes(cls.page)
        cls.write()
        cls.console_after_one = console_bytes(cls.page)
        cls.note = cls.page.evaluate("document.getElementById('note').textContent")
        print(cls.note)
        path = os.path.join(cls.downloads, WAV_NAME)
        cls.first_download = {"files": os.listdir(cls.downloads), "size": os.path.getsize(path),
                              "digest": sha256_of(path)}
        cls.memory = [cls.held()]
        cls.urls = [cls.page.evaluate(LINK + ".href")]
        for _ in range(WRITES - 1):
            os.remove(path)  # so that the next download has the same name
            cls.write()
            cls.memory.append(cls.held())
            cls.urls.append(cls.page.evaluate(LINK + ".href"))
        cls.links = cls.page.evaluate("document.querySelectorAll('#download a').length")
        cls.link_text = cls.page.evaluate(LINK + ".textContent")
        os.remove(path)
        cls.page.click_on(LINK)
        state = cls.wait_for_download()
        cls.saved_again = {"state": state, "files": os.listdir(cls.downloads),
                           "digest": sha256_of(path) if os.path.exists(path) else None}
        cls.errors = list(cls.chrome.errors)  # a revoked URL's fetch below is reported as one
        cls.urls_give_files = [cls.page.evaluate(URL_GIVES_FILE % repr(url)) for url in cls.urls]
        print("Chromium's memory after each write (MB):", [m // 2**20 for m in cls.memory])

    @classmethod
    def held(cls):
        """What Chromium holds once the garbage is collected: the file's buffers that the
        page has let go of but the collector has not yet freed (one file or two, by when it
        last ran) are not what the page keeps."""
        cls.chrome.collect_garbage()
        return cls.chrome.memory_in_use()

    @classmethod
    def write(cls):
        cls.page.click("write-wav")
        cls.wait_for_download()
        cls.page.wait_for("!document.getElementById('write-wav').disabled", timeout=30)

    @classmethod
    def wait_for_download(cls):
        return cls.chrome.wait_event("Browser.downloadProgress",
                                     lambda params: params["state"] in ("completed", "canceled"),
                                     timeout=RENDER_SECONDS)["state"]

    def test_the_page_prints_what_the_console_prints(self):
        self.assertEqual(self.console_at_start, BANNER)
        self.assertEqual(self.console_after_one, BANNER + WRITING + DONE)

    def test_the_download_is_the_reference_wav_file(self):
        self.assertEqual(self.first_download["files"], [WAV_NAME])
        self.assertEqual(self.first_download["size"], WAV_BYTES)
        print("SHA-256 of the download:", self.first_download["digest"])
        self.assertEqual(self.first_download["digest"], reference_digest(CONFORMANCE_DIR, WAV_NAME))

    def test_one_object_url_at_a_time(self):
        self.assertEqual(self.links, 1)
        self.assertEqual(len(set(self.urls)), WRITES)
        self.assertEqual(self.urls_give_files, [False] * (WRITES - 1) + [True])

    def test_the_link_saves_the_file_again(self):
        self.assertEqual(self.link_text, "Save " + WAV_NAME)
        self.assertEqual(self.saved_again, {"state": "completed", "files": [WAV_NAME],
                                            "digest": reference_digest(CONFORMANCE_DIR, WAV_NAME)})

    def test_the_memory_stays_as_it_was_after_the_first_write(self):
        self.assertLess(max(self.memory) - self.memory[0], MEMORY_SLACK,
                        "MB: %s" % [m // 2**20 for m in self.memory])

    def test_nothing_is_reported_as_an_error(self):
        self.assertEqual(self.errors, [])


# The export's progress as the page shows it, and the frames rendered and written.
PROGRESS = """(() => {
  const bar = document.getElementById('wav-progress');
  return { shown: !bar.hidden, value: bar.value, label: document.getElementById('wav-state').textContent,
           rendered: Atomics.load(synth.tune.framesDone, 0), written: Atomics.load(synth.tune.framesWritten, 0),
           link: document.querySelector('#download a') !== null };
})()"""
SAMPLE_SECONDS = 0.02


class TheProgressWhileTheRenderRuns(unittest.TestCase):
    """On two cores the render takes a few seconds: Write WAV as soon as the page can."""

    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls, downloads=True)
        page = cls.page
        on_cores(page, cls.chrome, 2)
        page.click("write-wav")
        cls.seen = []
        deadline = time.monotonic() + RENDER_SECONDS
        while not page.evaluate("document.getElementById('write-wav').disabled === false") and time.monotonic() < deadline:
            cls.seen.append(page.evaluate(PROGRESS))
            time.sleep(SAMPLE_SECONDS)
        cls.after = page.evaluate(PROGRESS)
        cls.chrome.wait_event("Browser.downloadProgress", lambda params: params["state"] == "completed",
                              timeout=RENDER_SECONDS)
        path = os.path.join(cls.downloads, WAV_NAME)
        cls.digest = sha256_of(path)
        cls.console = console_bytes(page)

    def test_the_bar_follows_the_writing_behind_the_render(self):
        writing = [s for s in self.seen if s["shown"]]
        values = [s["value"] for s in writing]
        self.assertEqual(values, sorted(values))
        between = sorted({v for v in values if 0 < v < 1})
        self.assertGreaterEqual(len(between), 3, values)
        # Seen while the render still ran: the bar stands below what the render has done.
        self.assertTrue(any(s["rendered"] < 9379968 and 0 < s["value"] for s in writing), writing[:5])
        for s in writing:
            self.assertEqual(s["label"], "Writing WAV… %d%%" % int(100 * s["value"]))
            self.assertLessEqual(s["written"], s["rendered"])
            self.assertFalse(s["link"], "the last file's link stayed")

    def test_the_bar_makes_room_for_the_file(self):
        self.assertFalse(self.after["shown"], self.after)
        self.assertTrue(self.after["link"], self.after)
        self.assertEqual(self.after["label"], "")

    def test_the_file_is_the_reference(self):
        self.assertEqual(self.digest, reference_digest(CONFORMANCE_DIR, WAV_NAME))
        self.assertEqual(self.console, BANNER + WRITING + DONE)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
