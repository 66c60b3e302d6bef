"""Nothing kept per run, in headless Chromium with its audio on a PulseAudio null sink: ten
plays, ended each way a play ends (Stop, Escape, the tune's end, and Stop before the output
had opened), and five WAV files written, one after the other. After the last, the memory of
Chromium's renderer processes (where the page, its workers and its audio worklet live) is
within 50 MB of what it was after the first play; every ended playback, with its audio
context and worklet node, is gone once garbage is collected, the context closed first; and
the synthesizer's
workers are the ones made as the page loaded.

Called as: memory_test.py BUILD_WEB_FOLDER CONFORMANCE_DIR
"""
import os
import sys
import unittest

from web_common import (PLAYING, SAMPLE_RATE, TOTAL_FRAMES, WAV_NAME, check_no_errors, open_for,
                        wait_for_the_render)

PLAYS = 10
WRITES = 5
# A run that kept the module's memory (160 MB), a WAV file (37.5 MB) or an audio context
# and its worklet would pass this within a few runs.
MEMORY_SLACK = 50 * 2**20
ENDINGS = ("stop", "escape", "end", "at once")

# Each ended playback and its worklet node, held only weakly by the test.
KEEP_WEAKLY = """(() => {
  window.ended = window.ended || [];
  window.ended.push({ playback: new WeakRef(run.playback), audio: new WeakRef(run.playback.audio),
                      node: run.playback.node && new WeakRef(run.playback.node) });
  window.lastAudio = run.playback.audio;
})()"""
# The last playback's audio context, closed: its state, kept, and the context let go.
CLOSED = """(() => {
  if (run !== null || window.lastAudio.state !== 'closed') return false;
  window.audioStates = (window.audioStates || []).concat([window.lastAudio.state]);
  window.lastAudio = null;
  return true;
})()"""
STILL_THERE = """window.ended.map(({ playback, audio, node }, i) =>
  [i, playback.deref() !== undefined, audio.deref() !== undefined, node !== null && node.deref() !== undefined])
  .filter(([, ...kept]) => kept.some((k) => k))"""



class NothingKeptPerRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.chrome, _ = open_for(cls, downloads=True)
        page = cls.page
        wait_for_the_render(page)
        cls.workers_at_start = cls.chrome.workers()
        cls.memory = []
        for play in range(PLAYS):
            cls.play_and_end(ENDINGS[play % len(ENDINGS)])
            if play == 0:
                cls.memory.append(cls.held())
        for _ in range(WRITES):
            cls.write_wav()
        cls.memory.append(cls.held())
        cls.still_there = page.evaluate(STILL_THERE)
        cls.audio = page.evaluate("window.audioStates")
        cls.workers_at_end = cls.chrome.workers()
        print("the renderer processes' memory after the first play and after the last write: %s MB"
              % [m // 2**20 for m in cls.memory])

    @classmethod
    def held(cls):
        cls.chrome.collect_garbage()
        return cls.chrome.renderer_memory()

    @classmethod
    def play_and_end(cls, ending):
        page = cls.page
        page.click("play")
        page.evaluate(KEEP_WEAKLY if ending == "at once" else "void 0")
        if ending == "at once":
            page.press("Escape")  # while the worklet still loads
        else:
            page.wait_for(PLAYING, timeout=30)
            page.evaluate(KEEP_WEAKLY)
            if ending == "stop":
                page.click("stop")
            elif ending == "escape":
                page.press("Escape")
            else:
                page.evaluate("seekTo(run.playback, %d)" % (TOTAL_FRAMES - SAMPLE_RATE // 2))
        page.wait_for(CLOSED, timeout=10)

    @classmethod
    def write_wav(cls):
        path = os.path.join(cls.downloads, WAV_NAME)
        if os.path.exists(path):
            os.remove(path)
        cls.page.click("write-wav")
        cls.chrome.wait_event("Browser.downloadProgress", lambda params: params["state"] == "completed",
                              timeout=120)
        cls.page.wait_for("run === null", timeout=30)

    def test_the_renderers_memory_after_the_last_run_is_what_it_was_after_the_first(self):
        first, last = self.memory
        self.assertLess(abs(last - first), MEMORY_SLACK, "MB: %s" % [m // 2**20 for m in self.memory])

    def test_every_ended_playback_is_let_go(self):
        self.assertEqual(self.still_there, [], "[playback, it kept, its context kept, its node kept]")
        self.assertEqual(self.audio, ["closed"] * PLAYS)

    def test_the_runs_share_the_workers_made_once(self):
        self.assertEqual(self.workers_at_end, self.workers_at_start)

    def test_nothing_is_reported_as_an_error(self):
        check_no_errors(self.chrome)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
