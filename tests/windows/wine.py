"""Runs the Windows build under wine, in a wine prefix of the tests' own.

Every test script here is called as
    python3 SCRIPT PATH_TO_pelloquin.exe CONFORMANCE_DIR WINE_PREFIX
after make_prefix.py has made WINE_PREFIX (a CTest fixture).
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile

BANNER = (b"Pelloquin by Vardo/KORiVA\n"
          b"Use -wav to write to WAV file.\n"
          b"Uses Quellwerk by Oskel Brann (Wicket/Halvorn) and Jurek Lemm (kESTL/Halvorn)\n"
          b"Uses Packwick by Ebbe Tolland Varrick (Quillfern/Fennimoor) and Arvo K. T. Dunmere "
          b"(Skiver/QZX)\n")
WAV_NAME = "vardo-pelloquin.wav"
TOTAL_FRAMES = 9_379_968
BUFFER_BYTES = TOTAL_FRAMES * 8
SECOND_BYTES = 44_100 * 8


def tool(names, fallbacks=()):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    for path in fallbacks:
        if os.access(path, os.X_OK):
            return path
    sys.exit(f"wine: none of {names + list(fallbacks)} found")


def wine():
    # Debian's wine64 package puts its loader outside PATH; the wine package adds a wrapper.
    return tool(["wine64", "wine"], ["/usr/lib/wine/wine64"])


def wineserver():
    return tool(["wineserver64", "wineserver"], ["/usr/lib/wine/wineserver64"])


def environment(prefix, **extra):
    """The environment of a wine run: our prefix, no debug noise, no display unless given."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "ALSA_CONFIG_PATH")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all",
               # No prompt to install .NET or HTML support into a fresh prefix.
               WINEDLLOVERRIDES="mscoree=;mshtml=")
    env.update(extra)
    return env


def arguments():
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} PATH_TO_pelloquin.exe CONFORMANCE_DIR WINE_PREFIX")
    exe, conformance, prefix = sys.argv[1:]
    return os.path.abspath(exe), conformance, os.path.abspath(prefix)


def reference_digests(conformance):
    digests = {}
    with open(os.path.join(conformance, "digests.sha256")) as listing:
        for line in listing:
            digest, name = line.split(None, 1)
            digests[name.strip()] = digest
    return digests


def text(output):
    """Console output of the Windows build as on Linux: its C library ends lines in CR LF."""
    return output.replace(b"\r\n", b"\n")


def error_lines(stderr):
    """The program's own lines on standard error, without the ALSA library's complaints."""
    return [line for line in text(stderr).decode().splitlines() if not line.startswith("ALSA lib")]


def alsa_config(folder, body):
    """An ALSA configuration of its own for one run; returns the environment it needs."""
    path = os.path.join(folder, "asoundrc")
    with open(path, "w") as config:
        config.write(body)
    return {"ALSA_CONFIG_PATH": path}


def alsa_capture(folder):
    """A default ALSA device that writes the raw stream it is given to a file."""
    stream = os.path.join(folder, "stream.raw")
    env = alsa_config(folder, 'pcm.!default {\n    type file\n    slave.pcm { type null }\n'
                              f'    file "{stream}"\n    format "raw"\n}}\n')
    return env, stream


def alsa_without_device(folder):
    """A default ALSA device that cannot be opened: no audio device at all."""
    return alsa_config(folder, "pcm.!default { type hw card 99 }\n")


def stream_mismatch(stream, conformance):
    """None when stream begins with the whole render, else where it first differs."""
    digests = reference_digests(conformance)
    with open(stream, "rb") as captured:
        data = captured.read()
    if len(data) < BUFFER_BYTES:
        return f"the device got {len(data)} bytes, fewer than the {BUFFER_BYTES} of the tune"
    if hashlib.sha256(data[:BUFFER_BYTES]).hexdigest() == digests["buffer.f32"]:
        return None
    for second in range((BUFFER_BYTES + SECOND_BYTES - 1) // SECOND_BYTES):
        piece = data[second * SECOND_BYTES:min((second + 1) * SECOND_BYTES, BUFFER_BYTES)]
        if hashlib.sha256(piece).hexdigest() != digests[f"buffer.f32:second:{second}"]:
            return f"the stream first differs from the render in second {second}"
    return "the stream differs from the render"


class VirtualDisplay:
    """An Xvfb server on a free display number, for the runs that need key presses."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten",
             "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        if not number:
            self.server.kill()
            sys.exit("wine: Xvfb did not start")
        self.display = ":" + number
        return self

    def __exit__(self, *exc):
        self.server.terminate()
        self.server.wait(timeout=10)


def scratch_folder():
    return tempfile.TemporaryDirectory(prefix="pelloquin-wine-")


def ignore_file_size_signal():
    # A write past the file size limit then fails with an error instead of killing wine.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
