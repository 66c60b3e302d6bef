"""Runs the Windows build under wine, in a wine prefix of the tests' own.

Every test script here is called as
    python3 SCRIPT PATH_TO_pelloquin.exe CONFORMANCE_DIR WINE_PREFIX
after wine_session.py has started the session in WINE_PREFIX (a CTest fixture).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# The texts, digests, stand-in audio devices and output checks of the Linux build's tests
# serve here too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "program"))
from audio_stand_ins import alsa_environment, file_pcm, parse_progress  # noqa: F401
from program_common import (AT_ONCE_SECONDS, BANNER, DONE, IN_PIPE_WRITE,  # noqa: F401
                            SAMPLE_RATE, STATUS_LINES, WAV_NAME, WRITING, assert_reference_export,
                            main, stream_mismatch, threads_blocked_in, wait_until)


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


def environment(prefix, base=None, **extra):
    """The environment of a wine run: base (by default ours, without a display), our prefix
    and no debug noise."""
    if base is None:
        base = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    env = dict(base)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all",
               # No prompt to install .NET or HTML support into a fresh prefix.
               WINEDLLOVERRIDES="mscoree=;mshtml=")
    env.update(extra)
    return env


def run(argv, cwd, env, timeout, preexec_fn=None):
    """Runs argv under wine and returns its exit status and output, like subprocess.run.

    The output goes through files, not pipes: the first run that needs wine's desktop starts
    its process (explorer.exe), which inherits the run's output and outlives it, and a pipe
    would stay open until that process ends, long after the run itself."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([wine(), *argv], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, timeout=timeout,
                                preexec_fn=preexec_fn).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(argv, status, out.read(), err.read())


def arguments():
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} PATH_TO_pelloquin.exe CONFORMANCE_DIR WINE_PREFIX")
    exe, conformance, prefix = sys.argv[1:]
    return os.path.abspath(exe), conformance, os.path.abspath(prefix)


def text(output):
    """Console output of the Windows build as on Linux: its C library ends lines in CR LF."""
    return output.replace(b"\r\n", b"\n")


def error_lines(stderr):
    return text(stderr).decode().splitlines()


def alsa_capture(folder):
    """The environment of an ALSA default device that writes its stream to a file, and
    the file."""
    stream = os.path.join(folder, "stream.f32")
    return alsa_environment(folder, file_pcm(stream)), stream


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


class PrivateSession:
    """A wine session of its own: a copy of the prefix (hard links beside it, real copies
    of the files wine rewrites) and so a wine server, a desktop and a key state of its own.
    Wine's desktop takes the display of the run that starts it, so the runs that need key
    presses cannot share a session with runs started without a display."""

    # Debian's wine names the folder of a prefix's server in this file of the prefix: a
    # copy without it gets a server of its own.
    SERVER_POINTER = "wineserver"

    def __init__(self, prefix):
        self.shared = prefix

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="session-", dir=os.path.dirname(self.shared))
        self.prefix = os.path.join(self.folder, "prefix")
        shutil.copytree(self.shared, self.prefix, symlinks=True, copy_function=os.link)
        for name in os.listdir(self.shared):  # the registry files and the version stamp
            path = os.path.join(self.shared, name)
            if os.path.isfile(path) and not os.path.islink(path):
                os.unlink(os.path.join(self.prefix, name))
                if name != self.SERVER_POINTER:
                    shutil.copy2(path, os.path.join(self.prefix, name))
        return self

    def __exit__(self, *exc):
        subprocess.run([wineserver(), "--kill"], env=environment(self.prefix), timeout=60)
        subprocess.run([wineserver(), "--wait"], env=environment(self.prefix), timeout=60)
        pointer = os.path.join(self.prefix, self.SERVER_POINTER)
        if os.path.isfile(pointer):  # the server's folder, which wine leaves behind
            with open(pointer) as named:
                shutil.rmtree(os.path.join("/tmp", named.read().strip()), ignore_errors=True)
        shutil.rmtree(self.folder)


def scratch_folder():
    return tempfile.TemporaryDirectory(prefix="pelloquin-wine-")


def ignore_file_size_signal():
    # A write past the file size limit then fails with an error instead of killing wine.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
