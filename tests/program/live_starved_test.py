"""Live playback starved of CPU, as on a busy machine or under a CPU quota (a cgroup), with
what reaches the speaker read back from the sound server: its null sink's monitor, captured
while the program plays.

- Under a quota the program can live with (40 ms of CPU in every 200 ms, for all its
  threads), nothing is lost on the way: the monitor holds the render's frames, whole and in
  order, with no silence between them, in one of a few runs (the machine's other load may
  starve a run for longer than the quota does). (With a device buffer of 0.1 s the output thread ran
  dry about thirty times in twelve seconds there, each time a stretch of silence and a few
  dozen frames lost.)
- Under one it cannot (4 ms in 200 ms: the render itself barely keeps up), the device is
  given every frame, in order (a file PCM in front of the server keeps what the program
  writes); the server plays them in order, and after each time it ran dry it may drop at most
  what it had mixed ahead but not yet played, less than its own latency. That is what the
  README and the manual page promise. (PulseAudio drops as much at the start of any stream,
  the program's or pacat's: the first few milliseconds mixed ahead before it joined.)

The quota needs root and the cgroup's cpu controller; without them the cases are left out.

Usage: live_starved_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

from audio_stand_ins import PulseServer, alsa_environment, file_pcm
from piped_run import PipedRun
from program_common import (ESCAPE, PATIENCE_SECONDS, RUN_SECONDS, SAMPLE_RATE, left_out, main,
                            stream_mismatch, wait_until)

PROGRAM = None
CONFORMANCE_DIR = None
FRAME_BYTES = 8
PERIOD_US = 200_000
LIVABLE_QUOTA_US = 40_000
LIVABLE_ATTEMPTS = 3
STARVING_QUOTA_US = 4_000
# Seconds of the tune judged: played in real time while the render is still under way.
JUDGED_SECONDS = 8
# Starved, seconds of the tune the program must hand to the device, and how long it may take
# (about 2.4 s in 10 s on the development machine).
STARVED_GIVEN_SECONDS = 2
STARVED_PATIENCE_SECONDS = 60
# The most the server may drop after running dry: its sink's latency (the test server's null
# sink runs at up to 50 ms) in frames.
SERVER_DROP_FRAMES = int(PulseServer.STEADY_LATENCY * SAMPLE_RATE)
# A piece of the render shorter than this is not told from chance (the tune's own silence).
SHORTEST_PIECE = 64


class CpuQuota:
    """A cgroup of the test's own with a CPU quota; enter() (for a child about to start the
    program) puts the calling process into it. The cpu controller of cgroup version 2
    (cpu.max) or of version 1 (cpu.cfs_quota_us); path is None where neither can be had."""

    V2_ROOT, V1_ROOT = "/sys/fs/cgroup", "/sys/fs/cgroup/cpu"

    def __init__(self, quota_us):
        self.path = None
        try:
            if "cpu" in read(os.path.join(self.V2_ROOT, "cgroup.subtree_control")).split():
                self.path = tempfile.mkdtemp(prefix="pelloquin-quota-", dir=self.V2_ROOT)
                self._write("cpu.max", f"{quota_us} {PERIOD_US}")
            elif os.path.exists(os.path.join(self.V1_ROOT, "cpu.cfs_quota_us")):
                self.path = tempfile.mkdtemp(prefix="pelloquin-quota-", dir=self.V1_ROOT)
                self._write("cpu.cfs_period_us", str(PERIOD_US))
                self._write("cpu.cfs_quota_us", str(quota_us))
        except OSError:
            self.close()
            self.path = None

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def enter(self):
        self._write("cgroup.procs", str(os.getpid()))

    def close(self):
        if self.path:
            os.rmdir(self.path)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def pieces_of(captured, reference):
    """The captured stream as pieces of the reference: (where in the capture, where in the
    reference, frames), in the capture's order, silence between them left out."""
    frames = len(captured) // FRAME_BYTES
    silence = bytes(FRAME_BYTES)
    found, at, expected = [], 0, 0
    while at + SHORTEST_PIECE <= frames:
        if captured[at * FRAME_BYTES:(at + 1) * FRAME_BYTES] == silence:
            at += 1
            continue
        key = captured[at * FRAME_BYTES:(at + SHORTEST_PIECE) * FRAME_BYTES]
        where = reference.find(key, expected * FRAME_BYTES)
        while where >= 0 and where % FRAME_BYTES:
            where = reference.find(key, where + 1)
        if where < 0:
            raise AssertionError(f"frames {at} on of the capture are in the render nowhere after "
                                 f"frame {expected}: played out of order, twice, or changed")
        start = where // FRAME_BYTES
        length = SHORTEST_PIECE
        while at + length < frames and start + length < len(reference) // FRAME_BYTES and \
                captured[(at + length) * FRAME_BYTES:(at + length + 1) * FRAME_BYTES] == \
                reference[(start + length) * FRAME_BYTES:(start + length + 1) * FRAME_BYTES]:
            length += 1
        found.append((at, start, length))
        at += length
        expected = start + length
    return found


class Enough:
    """How much playback a case needs before Escape, and its patience: waits for it."""

    def __init__(self, condition, what, patience):
        self.condition, self.what, self.patience = condition, what, patience

    @classmethod
    def monitor_past(cls, seconds):
        # In real time, with margin for a start that the quota holds up.
        return cls(lambda monitored: monitored > seconds * SAMPLE_RATE,
                   f"{seconds} s of playback", 3 * seconds + PATIENCE_SECONDS)

    @classmethod
    def given(cls, tap):
        # Starved, the program hands over a second of the tune in several of real time.
        return cls(lambda _: os.path.exists(tap) and
                   os.path.getsize(tap) > STARVED_GIVEN_SECONDS * SAMPLE_RATE * FRAME_BYTES,
                   f"{STARVED_GIVEN_SECONDS} s of the tune handed to the device",
                   STARVED_PATIENCE_SECONDS)

    def wait(self, monitored):
        wait_until(lambda: self.condition(monitored()), self.patience, self.what)


class Starved(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The render, as the device is given it on a device that takes it as fast as it comes.
        with tempfile.TemporaryDirectory() as directory:
            capture = os.path.join(directory, "render.f32")
            subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, capture_output=True,
                           env=alsa_environment(directory, file_pcm(capture)), cwd=directory,
                           timeout=RUN_SECONDS, check=True)
            with open(capture, "rb") as f:
                cls.reference = f.read()
        if stream_mismatch(cls.reference, CONFORMANCE_DIR):
            raise AssertionError("the render is not the reference")

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-starved-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name

    def quota(self, quota_us):
        if os.geteuid() != 0:
            self.skipTest("a CPU quota (a cgroup) needs root")
        quota = CpuQuota(quota_us)
        if quota.path is None:
            self.skipTest("no cgroup with a cpu controller here")
        self.addCleanup(quota.close)
        return quota

    def play_starved(self, quota, default_pcm, played_enough):
        """Plays the tune under the quota on the test's sound server, with its monitor
        captured, until played_enough(frames of the monitor since the first progress line)
        (within its patience), then ends the run with Escape; the capture."""
        server = PulseServer()
        server.__enter__()
        self.addCleanup(server.__exit__)
        monitor = os.path.join(self.dir, "monitor.f32")
        with open(monitor, "wb") as out:
            recorder = subprocess.Popen(
                ["parec", "--device=stand_in.monitor", "--raw", "--format=float32le",
                 f"--rate={SAMPLE_RATE}", "--channels=2", "--latency-msec=10"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, env=server.env)
        self.addCleanup(recorder.wait)
        self.addCleanup(recorder.terminate)
        env = alsa_environment(self.dir, default_pcm, {"PULSE_SERVER": "unix:" + server.socket})
        run = PipedRun([PROGRAM], env, self.dir, preexec_fn=quota.enter)
        self.addCleanup(run.close)
        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
        start = os.path.getsize(monitor) // FRAME_BYTES
        played_enough.wait(lambda: os.path.getsize(monitor) // FRAME_BYTES - start)
        run.type(ESCAPE)
        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Escape did not end the run")
        self.assertEqual((run.process.returncode, run.errors()), (0, b""))
        recorder.terminate()
        recorder.wait()
        with open(monitor, "rb") as f:
            return f.read()

    def breaks(self, pieces):
        """Where playing the render broke off between one piece and the next: (render frame,
        frames of silence played, frames of the render skipped), but where the render itself
        holds as much silence there."""
        found = []
        for (at, start, length), (next_at, next_start, _) in zip(pieces, pieces[1:]):
            end = start + length
            silence, skipped = next_at - (at + length), next_start - end
            between = self.reference[end * FRAME_BYTES:next_start * FRAME_BYTES]
            if silence != skipped or between != bytes(len(between)):
                found.append((end, silence, skipped))
        return found

    def test_under_a_quota_it_can_live_with_nothing_is_lost(self):
        # The quota is not all that starves the program: the machine's other load (the tests
        # that hold no lock, another user's build) may too, for longer than any buffer. So a
        # run that broke off is tried again, a few times; a program whose buffer cannot ride
        # out the quota itself breaks off in every run, dozens of times.
        quota = self.quota(LIVABLE_QUOTA_US)
        verdicts = []
        for _ in range(LIVABLE_ATTEMPTS):
            verdicts.append(self.lost_under(quota))
            if verdicts[-1] is None:
                return
        self.fail("in each run: " + "; ".join(verdicts))

    def lost_under(self, quota):
        """What was lost when JUDGED_SECONDS of the tune played under the quota, or None."""
        captured = self.play_starved(quota, "type pulse", Enough.monitor_past(JUDGED_SECONDS + 1))
        pieces = pieces_of(captured, self.reference)
        if not pieces:
            return "nothing of the tune was played"
        first_sound = next(i for i in range(0, len(self.reference), FRAME_BYTES)
                           if self.reference[i:i + FRAME_BYTES] != bytes(FRAME_BYTES)) // FRAME_BYTES
        # A sound server may drop a few frames as it joins a new stream to its mix.
        joining = first_sound + 2 * SERVER_DROP_FRAMES
        breaks = self.breaks(pieces)
        dropped = pieces[0][1] - first_sound + sum(skipped for frame, _, skipped in breaks
                                                   if frame < joining)
        if dropped > SERVER_DROP_FRAMES:
            return f"{dropped} frames dropped at the start"
        judged = JUDGED_SECONDS * SAMPLE_RATE
        broken = [gap for gap in breaks if joining <= gap[0] < judged]
        if broken:
            return (f"{len(broken)} breaks (render frame, frames of silence, frames skipped): "
                    f"{broken[:5]}")
        if pieces[-1][1] + pieces[-1][2] < judged:
            return "the judged seconds were not played"
        return None

    def test_starved_every_frame_reaches_the_device_and_the_server_drops_little(self):
        tap = os.path.join(self.dir, "given.f32")
        captured = self.play_starved(self.quota(STARVING_QUOTA_US),
                                     file_pcm(tap, slave="type pulse"), Enough.given(tap))
        with open(tap, "rb") as f:
            self.assertIsNone(stream_mismatch(f.read(), CONFORMANCE_DIR, whole=False),
                              "what the device was given")
        breaks = self.breaks(pieces_of(captured, self.reference))
        if not breaks:
            left_out("the starved run never ran dry here: nothing to judge of the server's drops")
        self.assertEqual([gap for gap in breaks if gap[2] > SERVER_DROP_FRAMES], [],
                         "(render frame, frames of silence, frames dropped) beyond the server's latency")


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()
