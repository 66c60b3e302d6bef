"""Write WAV in the page, in headless Chromium, ten times: the banner and status lines the
console program prints, a download whose bytes are the reference WAV file, one object URL
at a time (each replaced one revoked), and the browser's memory as it was after the first
write.

Called as: wav_download_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import os
import sys
import tempfile
import unittest

from web_common import (BANNER, DONE, WAV_NAME, WRITING, console_bytes,
                        opened_page, reference_digest, sha256_of, site_folder)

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
        cls.downloads = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="pelloquin-downloads-"))
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder(), download_dir=cls.downloads))
        cls.console_at_start = console_bytes(cls.page)
        cls.write()
        cls.console_after_one = console_bytes(cls.page)
        cls.note = cls.page.evaluate("document.getElementById('note').textContent")
        print(cls.note)
        path = os.path.join(cls.downloads, WAV_NAME)
        cls.first_download = {"files": os.listdir(cls.downloads), "size": os.path.getsize(path),
                              "digest": sha256_of(path)}
        cls.memory = [cls.chrome.memory_in_use()]
        cls.urls = [cls.page.evaluate(LINK + ".href")]
        for _ in range(WRITES - 1):
            os.remove(path)  # so that the next download has the same name
            cls.write()
            cls.memory.append(cls.chrome.memory_in_use())
            cls.urls.append(cls.page.evaluate(LINK + ".href"))
        cls.links = cls.page.evaluate("document.querySelectorAll('#download a').length")
        cls.errors = list(cls.chrome.errors)  # a revoked URL's fetch below is reported as one
        cls.urls_give_files = [cls.page.evaluate(URL_GIVES_FILE % repr(url)) for url in cls.urls]
        print("Chromium's memory after each write (MB):", [m // 2**20 for m in cls.memory])

    @classmethod
    def write(cls):
        cls.page.click("write-wav")
        cls.chrome.wait_event("Browser.downloadProgress",
                              lambda params: params["state"] in ("completed", "canceled"),
                              timeout=RENDER_SECONDS)
        cls.page.wait_for("!document.getElementById('write-wav').disabled", timeout=30)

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

    def test_the_memory_stays_as_it_was_after_the_first_write(self):
        self.assertLess(max(self.memory) - self.memory[0], MEMORY_SLACK,
                        "MB: %s" % [m // 2**20 for m in self.memory])

    def test_nothing_is_reported_as_an_error(self):
        self.assertEqual(self.errors, [])


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
