"""What the browser tests share: the page served and opened in Chromium with a PulseAudio
server of the test's own, the page's console, its errors and the sound server's streams."""

import array
import contextlib
import math
import os
import subprocess
import sys
import tempfile

import browser
# browser.py puts the program tests' folder on the path.
from audio_stand_ins import SAMPLE_RATE, STATUS_LINES, TOTAL_FRAMES, PulseServer  # noqa: F401
from program_common import (BANNER, DONE, WAV_NAME, WRITING, reference_digest,  # noqa: F401
                            sha256_of)

# SHA-256 of the rendered tune in the module's memory (a copy: digests take no shared
# memory), given the tune as the render worker describes it; and when it is not the one
# expected, the digest of every second of it.
BUFFER_DIGEST = """(async (t, expected) => {
  const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
  const bytes = new Uint8Array(t.memory, t.outputAddress, t.totalFrames * 8).slice();
  const whole = hex(await crypto.subtle.digest('SHA-256', bytes));
  const seconds = [];
  if (whole !== expected) {
    for (let s = 0; s * 44100 < t.totalFrames; ++s) {
      const end = Math.min((s + 1) * 44100, t.totalFrames) * 8;
      seconds.push(hex(await crypto.subtle.digest('SHA-256', bytes.subarray(s * 44100 * 8, end))));
    }
  }
  return { whole, seconds };
})(%s, %s)"""


@contextlib.contextmanager
def opened_page(site, download_dir=None, server=browser.Server, flags=(), host=None):
    """The page at site, served by serve_web.py (or another server) and opened in a fresh
    headless Chromium (given flags of its own, if any) whose audio plays on a PulseAudio
    null sink; at the server's address, or under the host name given. Yields (page,
    browser, pulse server)."""
    with tempfile.TemporaryDirectory(prefix="pelloquin-web-") as home, PulseServer() as pulse, \
            server(site) as served, browser.Browser(pulse.client_environment(home), flags) as chrome:
        try:
            url = served.url if host is None else "http://%s:%s/" % (host, served.port)
            page = chrome.open_page(url, download_dir=download_dir)
            page.wait_for("document.getElementById('console').textContent.includes('\\n')", timeout=30)
            yield page, chrome, pulse
        except BaseException:
            sys.stderr.write("Chromium's log:\n" + chrome.log()[-4000:] + "\n")
            raise


def open_for(case, downloads=False):
    """The page opened for a test class, and closed with it: (page, chrome, pulse server);
    with downloads, case.downloads is the folder the browser saves files to."""
    folder = None
    if downloads:
        case.downloads = folder = case.enterClassContext(tempfile.TemporaryDirectory(prefix="pelloquin-downloads-"))
    return case.enterClassContext(opened_page(site_folder(), download_dir=folder))


def wait_for_the_tunes_length(page):
    """The banner and the tune's length come from the worker in two messages: the page is
    ready to play once it shows the length."""
    page.wait_for("document.getElementById('time').textContent !== '0:00 / 0:00'", timeout=30)


PLAYING = "run && run.playback && run.playback.firstAudioFrame !== null"


def start_playing(page):
    """Play pressed, and the first frames on their way to the sound server: window.watched
    is the run's playback."""
    page.click("play")
    page.wait_for(PLAYING, timeout=30)
    page.evaluate("void (window.watched = run.playback)")


def wait_for_the_render(page, timeout=300):
    """The page's one render, which starts as it loads, done: the note says how long it took."""
    return page.wait_for("typeof synth !== 'undefined' && synth !== null && synth.rendered"
                         " && document.getElementById('note').textContent", timeout=timeout)


def on_cores(page, chrome, cores):
    """The page loaded anew in a browser that reports that many cores: its render takes as
    many threads (one: the slowest render, a few seconds, which the tests of what happens
    while it runs use)."""
    chrome.send("Emulation.setHardwareConcurrencyOverride", {"hardwareConcurrency": cores},
                session=page.session)
    page.reload()
    page.wait_for("document.getElementById('console').textContent.includes('\\n')", timeout=30)
    wait_for_the_tunes_length(page)


# A new tap on the worklet of the playback `playback` (a JavaScript expression), room for
# `seconds` of frames: window.tap.
INSTALL_TAP = """((playback, seconds) => {
  const frames = seconds * 44100;
  window.tap = { samples: new Float32Array(new SharedArrayBuffer(8 * frames)),
                 quanta: new Int32Array(new SharedArrayBuffer(4 * (4 + 6 * Math.ceil(frames / 128)))) };
  playback.node.port.postMessage({ kind: 'tap', samples: tap.samples.buffer, quanta: tap.quanta.buffer });
})(%s, %d)"""

# What the tap holds: its runs of frames as [first frame, count, published], and from the
# run that starts at `from` on, whether the frames handed out are the rendered tune's from
# that frame on, the tune starting again after its end (by digest). Null when no run starts
# there.
READ_TAP = """(async (from) => {
  const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
  const count = Atomics.load(tap.quanta, 0);
  const quanta = [];
  for (let i = 0; i < count; ++i) quanta.push(Array.from(tap.quanta.subarray(1 + 3 * i, 4 + 3 * i)));
  const at = quanta.findIndex(([first]) => first === from);
  if (at < 0) return { quanta: quanta.slice(0, 20), same: null };
  const skipped = quanta.slice(0, at).reduce((sum, [, n]) => sum + n, 0);
  const frames = quanta.slice(at).reduce((sum, [, n]) => sum + n, 0);
  const t = synth.tune;
  const expected = new Uint8Array(8 * frames);
  let filled = 0;
  for (const [first, n] of quanta.slice(at)) {
    expected.set(new Uint8Array(t.memory, t.outputAddress + 8 * first, 8 * n), filled);
    filled += 8 * n;
  }
  const played = new Uint8Array(tap.samples.buffer, 8 * skipped, 8 * frames).slice();
  const digests = await Promise.all([expected, played].map((b) => crypto.subtle.digest('SHA-256', b)));
  return { quanta, at, frames, same: hex(digests[0]) === hex(digests[1]) };
})(%d)"""


def record_sink(pulse, seconds):
    """What the sound server's null sink plays for that long, through its monitor: float32
    stereo frames at 44,100 Hz, as an array of samples."""
    record = subprocess.run(
        ["timeout", str(seconds), "pacat", "--record", "--device=stand_in.monitor", "--raw",
         "--format=float32le", "--rate=44100", "--channels=2", "--latency-msec=20"],
        env=pulse.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    samples = array.array("f")
    samples.frombytes(record.stdout[:len(record.stdout) // 8 * 8])
    return samples


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def console_bytes(page):
    """The page's console as the program's output: text with newlines."""
    return page.console_text().encode()


def check_no_errors(chrome):
    assert not chrome.errors, "errors in the page's console:\n" + "\n".join(chrome.errors)


def site_folder():
    return os.path.abspath(sys.argv[1])


# The overview's picture against the tune: for each column of the canvas, the frames it
# covers (column x from x * N / width on, rounded up), their smallest and largest sample as
# the WAV file holds them, and the rows those fall on in each channel's lane (+1 at the top
# row, -1 at the bottom row); against the rows the canvas shows painted. The worst distance
# in rows, and where.
PICTURE_AGAINST_TUNE = """(() => {
  const canvas = overview.canvas, width = canvas.width, height = canvas.height;
  const t = synth.tune, total = t.totalFrames;
  const samples = new Float32Array(t.memory, t.outputAddress, 2 * total);
  const pixels = overview.context.getImageData(0, 0, width, height).data;
  const wav = (v) => Math.max(-32767, Math.min(32767, Math.trunc(v * 32767))) / 32767;
  let worst = 0, where = null;
  for (let x = 0; x < width; ++x) {
    const begin = Math.ceil((x * total) / width), end = Math.ceil(((x + 1) * total) / width);
    overview.lanes.forEach((lane, channel) => {
      let min = Infinity, max = -Infinity;
      for (let f = begin; f < end; ++f) {
        const v = wav(samples[2 * f + channel]);
        if (v < min) min = v;
        if (v > max) max = v;
      }
      const rowOf = (v) => lane.top + ((1 - v) / 2) * (lane.height - 1);
      let top = null, bottom = null;
      for (let y = lane.top; y < lane.top + lane.height; ++y) {
        if (pixels[4 * (y * width + x) + 3] > 0) {
          if (top === null) top = y;
          bottom = y;
        }
      }
      const distance = top === null ? Infinity
                       : Math.max(Math.abs(top - rowOf(max)), Math.abs(bottom - rowOf(min)));
      if (distance > worst) worst = distance, where = { x, channel, top, bottom, max, min };
    });
  }
  return { worst, where, width, height, cssWidth: overview.element.clientWidth };
})()"""


def rendered_buffer_mismatch(page, conformance_dir, tune):
    """Empty when the rendered tune (a JavaScript expression for the tune the render worker
    described) is the reference; otherwise the first second that differs."""
    expected = reference_digest(conformance_dir, "buffer.f32")
    found = page.evaluate(BUFFER_DIGEST % (tune, repr(expected)), timeout=120)
    print("SHA-256 of the rendered buffer:", found["whole"])
    if found["whole"] == expected:
        return ""
    for second, digest in enumerate(found["seconds"]):
        if digest != reference_digest(conformance_dir, "buffer.f32:second:%d" % second):
            return "the rendered buffer differs from the reference, first in second %d" % second
    return "every second of the rendered buffer matches, but not the whole"


def sound_server_streams(pulse):
    """The sample format of every stream that plays on the server, for example
    "float32le 2ch 44100Hz"."""
    # The short listing's columns: index, sink, client, driver, sample format.
    listing = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=pulse.env,
                             stdout=subprocess.PIPE, text=True, check=True).stdout
    return [line.split("\t")[4].strip() for line in listing.splitlines() if line.strip()]
