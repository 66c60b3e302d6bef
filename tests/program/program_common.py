"""What the program tests share, here and in tests/windows/, tests/builds/ and tests/web/:
the program's own texts and sizes, word for word and to the byte; the reference digests and
where a stream or a file first differs from them; the check of a whole export; what "at
once" means and how a test waits for a condition; runs as another user; and the ending of
a test script, which tells CTest what was judged and what was left out."""

import hashlib
import os
import pwd
import shutil
import sys
import time
import unittest

BANNER = (
    b"Pelloquin by Vardo/KORiVA\n"
    b"Use -wav to write to WAV file.\n"
    b"Uses Quellwerk by Oskel Brann (Wicket/Halvorn) and Jurek Lemm (kESTL/Halvorn)\n"
    b"Uses Packwick by Ebbe Tolland Varrick (Quillfern/Fennimoor) and Arvo K. T. Dunmere "
    b"(Skiver/QZX)\n"
)
WRITING = b"Writing WAV, please wait...\n"
DONE = b"Done.\n"
STATUS_LINES = b"Playing tune.\nPress ESC to exit.\n"
WAV_NAME = "vardo-pelloquin.wav"
ESCAPE = b"\x1b"

SAMPLE_RATE = 44_100
TOTAL_FRAMES = 9_379_968
CHANNELS = ("left", "right")
# The rendered tune as float32 frames, left then right: what the audio device is given.
BUFFER_BYTES = TOTAL_FRAMES * 2 * 4
# The WAV file: its header, as the format fixes it whatever was written, then 16-bit frames.
WAV_HEADER = (b"RIFF" + (36 + TOTAL_FRAMES * 4).to_bytes(4, "little") + b"WAVE" +
              b"fmt " + (16).to_bytes(4, "little") + (1).to_bytes(2, "little") +
              (2).to_bytes(2, "little") + SAMPLE_RATE.to_bytes(4, "little") +
              (SAMPLE_RATE * 4).to_bytes(4, "little") + (4).to_bytes(2, "little") +
              (16).to_bytes(2, "little") + b"data" + (TOTAL_FRAMES * 4).to_bytes(4, "little"))
WAV_BYTES = len(WAV_HEADER) + TOTAL_FRAMES * 4  # 37,519,916

# What "at once" means. The program's own part of ending on Escape is at most 30 ms of
# quiet that tells a lone Escape from a key's sequence, then the next 10 ms poll: about 50 ms
# on a quiet machine. The margin is for the scheduling of the program, the harness and the
# test beside the other tests (125 ms seen once); waiting for the render, the device or its
# drain would take seconds. The real-time tests run apart from the whole renders (CTest's
# resource lock "cores"), so the margin need not cover a machine whose every core renders.
AT_ONCE_SECONDS = 0.25
# What the program promises "within a second": the line that says the device failed or no
# thread could be had, and the exit after it.
WITHIN_A_SECOND = 1.0
# How long a test waits for what must come (a line, a state, an end) before it fails: long
# enough that only a fault, not a slow machine, runs out of it.
PATIENCE_SECONDS = 10.0
# A whole render and export, on a busy machine.
RUN_SECONDS = 300


def cannot_write(reason):
    """The one line on standard error of a failed export."""
    return f"pelloquin: cannot write {WAV_NAME}: {reason}\n".encode()


def wait_until(condition, timeout, what, interval=0.005):
    """Polls condition until it gives something true and returns that; fails the test after
    timeout seconds, naming what it waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout:.1f} s")
        time.sleep(interval)


# The kernel's names for a thread blocked in poll() and in a write to a full pipe (the
# latter's name changed in Linux 6.5).
IN_POLL = ("do_sys_poll",)
IN_PIPE_WRITE = ("pipe_write", "anon_pipe_write")


def threads_blocked_in(pid, waits):
    """The ids of the process's threads that are blocked in one of the kernel functions
    waits names (their wait channel in /proc); the main thread's id is pid."""
    blocked = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                if f.read() in waits:
                    blocked.add(int(tid))
        except OSError:
            pass  # a thread that has just ended
    return blocked


# The reference digests: digests.sha256 (the whole render and file, and each second of the
# render), seconds.sha256 (each second of the file, and each channel of each second of both).
_DIGEST_FILES = ("digests.sha256", "seconds.sha256")


def reference_digests(conformance_dir):
    """Name to digest. A copy of the folder without seconds.sha256 still gives the whole
    render and its seconds; a mismatch is then told less closely."""
    digests = {}
    for name in _DIGEST_FILES:
        path = os.path.join(conformance_dir, name)
        if name != _DIGEST_FILES[0] and not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                digest, entry = line.split()
                digests[entry] = digest
    return digests


def reference_digest(conformance_dir, name):
    """The reference SHA-256 of name (for example "buffer.f32" or WAV_NAME)."""
    digests = reference_digests(conformance_dir)
    if name not in digests:
        raise KeyError(f"no digest of {name} in {conformance_dir}")
    return digests[name]


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def _first_differing_second(frames, frame_bytes, name, digests):
    """Where frames (the whole tune or its first seconds, frame_bytes a frame) first differ
    from the reference seconds of name: "second S (frames A to B), C channel" or "..., both channels"."""
    sample_bytes = frame_bytes // 2
    for second in range((len(frames) // frame_bytes + SAMPLE_RATE - 1) // SAMPLE_RATE):
        first = second * SAMPLE_RATE
        end = min(first + SAMPLE_RATE, TOTAL_FRAMES)
        piece = frames[first * frame_bytes:end * frame_bytes]
        reference = digests.get(f"{name}:second:{second}")
        if reference is None:
            return None
        if _sha256(piece) == reference:
            continue
        where = f"second {second} (frames {first} to {end - 1})"
        differing = []
        for index, channel in enumerate(CHANNELS):
            samples = b"".join(piece[at:at + sample_bytes]
                               for at in range(index * sample_bytes, len(piece), frame_bytes))
            if _sha256(samples) != digests.get(f"{name}:second:{second}:{channel}"):
                differing.append(channel)
        if len(differing) == 1:
            return f"{where}, the {differing[0]} channel"
        return f"{where}, both channels" if f"{name}:second:{second}:left" in digests else where
    return None


def stream_mismatch(data, conformance_dir, whole=True):
    """None when data (float32 frames as the audio device is given them, or a raw render)
    begins with the whole render, or when not whole, with as many whole seconds of it as it
    holds (at least one); else what is wrong, naming the first second and channel that
    differ. Frames behind those judged (a device's silence after the end, the start of a
    second that playback left) are not judged."""
    second_bytes = SAMPLE_RATE * 8
    judged = BUFFER_BYTES if whole else len(data) // second_bytes * second_bytes
    if len(data) < max(judged, second_bytes):
        return f"{len(data)} bytes, fewer than the {max(judged, second_bytes)} judged"
    digests = reference_digests(conformance_dir)
    if whole and _sha256(data[:BUFFER_BYTES]) == digests["buffer.f32"]:
        return None
    where = _first_differing_second(data[:judged], 8, "buffer.f32", digests)
    if where is None and not whole:
        return None
    return "the stream differs from the render from " + (where or "nowhere second by second")


def wav_mismatch(path, conformance_dir):
    """None when the file at path is the reference WAV file; else what is wrong: its size,
    its header, or the first second and channel of samples that differ."""
    with open(path, "rb") as f:
        data = f.read()
    digests = reference_digests(conformance_dir)
    if _sha256(data) == digests[WAV_NAME]:
        return None
    if len(data) != WAV_BYTES:
        return f"{len(data)} bytes, not the {WAV_BYTES} of a whole file"
    if data[:len(WAV_HEADER)] != WAV_HEADER:
        return f"the header is {data[:len(WAV_HEADER)]!r}"
    where = _first_differing_second(data[len(WAV_HEADER):], 4, WAV_NAME, digests)
    return "the samples differ from the reference from " + (where or "nowhere second by second")


def assert_reference_export(test, conformance_dir, returncode, stdout, stderr, directory):
    """A whole export: status 0, nothing on standard error, the banner and the two status
    lines (stdout None: standard output went where the test does not read it), and in
    directory the reference file alone (no temporary file left)."""
    test.assertEqual(returncode, 0, stderr)
    test.assertEqual(stderr, b"")
    if stdout is not None:
        test.assertEqual(stdout, BANNER + WRITING + DONE)
    test.assertEqual(os.listdir(directory), [WAV_NAME], "a temporary file was left")
    test.assertIsNone(wav_mismatch(os.path.join(directory, WAV_NAME), conformance_dir))


def nobody():
    """The uid and gid of the user without privileges that every system has."""
    try:
        user = pwd.getpwnam("nobody")
        return user.pw_uid, user.pw_gid
    except KeyError:
        return 65534, 65534


def as_user(uid, gid, command, threads=None):
    """The command run as uid and gid with no supplementary groups, and when threads is
    given, allowed that many processes and threads in all (RLIMIT_NPROC). Without root the
    command runs as it is."""
    if os.geteuid() != 0:
        return command
    for tool in ("setpriv", "prlimit"):
        if shutil.which(tool) is None:
            raise RuntimeError(f"{tool} (util-linux) is needed (scripts/setup.sh test installs it)")
    if threads is not None:
        command = ["prlimit", f"--nproc={threads}:{threads}", "--", *command]
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--", *command]


def as_nobody(command):
    return as_user(*nobody(), command)


def runnable_copy(path, directory):
    """A copy of the file at path in directory, which another user can reach and run: the
    tree may sit where only its owner may go (a clone in root's home, 0700)."""
    os.chmod(directory, 0o755)
    copy = shutil.copy2(path, directory)
    os.chmod(copy, 0o755)
    return copy


# Why cases could not run here (a tool, root, a file system): a test records it with
# left_out() and carries on with the others, or ends with skipTest().
_LEFT_OUT = []
# CTest's status for a test that judged only part of what it should (SKIP_RETURN_CODE).
SKIPPED = 77


def left_out(reason):
    _LEFT_OUT.append(reason)


def main():
    """Runs the script's tests and exits as CTest reads it: 1 when a test failed; 77 when
    all that ran passed but some cases could not run here (each reason printed), or 1 for
    that too under PELLOQUIN_REQUIRE_ALL_TESTS; else 0."""
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    reasons = _LEFT_OUT + [f"{test.id()}: {why}" for test, why in result.skipped]
    for reason in reasons:
        print("left out: " + reason)
    if not reasons:
        sys.exit(0)
    if os.environ.get("PELLOQUIN_REQUIRE_ALL_TESTS") == "ON":
        print("failed: cases were left out (PELLOQUIN_REQUIRE_ALL_TESTS is ON)")
        sys.exit(1)
    sys.exit(SKIPPED)
