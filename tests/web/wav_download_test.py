"""Write WAV in the page, in headless Chromium: the banner and status lines the console
program prints, and a download whose bytes are the reference WAV file.

Called as: wav_download_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import os
import sys
import tempfile
import unittest

from web_common import (BANNER, DONE, WAV_NAME, WRITING, check_no_errors, console_bytes,
                        opened_page, reference_digest, sha256_of, site_folder)

RENDER_SECONDS = 300
WAV_BYTES = 37_519_916


class WriteWavInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        downloads = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="pelloquin-downloads-"))
        cls.downloads = downloads
        cls.page, cls.chrome, _ = cls.enterClassContext(opened_page(site_folder(), download_dir=downloads))
        cls.console_at_start = console_bytes(cls.page)
        cls.page.click("write-wav")
        cls.chrome.wait_event("Browser.downloadProgress",
                              lambda params: params["state"] in ("completed", "canceled"),
                              timeout=RENDER_SECONDS)
        cls.console_at_end = console_bytes(cls.page)
        cls.note = cls.page.evaluate("document.getElementById('note').textContent")
        print(cls.note)

    def test_the_page_prints_what_the_console_prints(self):
        self.assertEqual(self.console_at_start, BANNER)
        self.assertEqual(self.console_at_end, BANNER + WRITING + DONE)

    def test_the_download_is_the_reference_wav_file(self):
        path = os.path.join(self.downloads, WAV_NAME)
        self.assertEqual(os.listdir(self.downloads), [WAV_NAME])
        self.assertEqual(os.path.getsize(path), WAV_BYTES)
        digest = sha256_of(path)
        print("SHA-256 of the download:", digest)
        self.assertEqual(digest, reference_digest(CONFORMANCE_DIR, WAV_NAME))

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    CONFORMANCE_DIR = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
