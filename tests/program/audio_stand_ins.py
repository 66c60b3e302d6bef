"""Audio outputs for runs of the program that never touch sound hardware.

The program plays on ALSA's "default" PCM. A run here gets an ALSA configuration of its
own (ALSA_CONFIG_PATH, with HOME pointed away from the user's .asoundrc) in which "default"
is whatever the test needs: a file writer that takes data as fast as it comes, a PCM that
cannot open, a rate converter in front of the null device, a stand-in for sound cards that
misbehave at the end of a stream (tests/program/stand_in_pcm.cpp), or a PulseAudio server
of the test's own with a null sink, which plays in real time.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from program_common import PATIENCE_SECONDS, STATUS_LINES
# The browser tests take these from here.
from program_common import BANNER, SAMPLE_RATE, TOTAL_FRAMES  # noqa: F401

# Settings of the caller that would lead ALSA or the PulseAudio client elsewhere.
_FOREIGN_SETTINGS = ("ALSA_CONFIG_PATH", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                     "PULSE_CLIENTCONFIG", "PULSE_COOKIE", "XDG_RUNTIME_DIR", "DISPLAY")


def alsa_environment(directory, default_pcm, extra=None, definitions=""):
    """Environment for the program with `pcm.!default { default_pcm }` as its only
    ALSA configuration, after the definitions given (the plugin types it uses)."""
    config = os.path.join(directory, "asound.conf")
    with open(config, "w") as f:
        f.write(definitions + "pcm.!default {\n    %s\n}\n" % default_pcm)
    env = {k: v for k, v in os.environ.items() if k not in _FOREIGN_SETTINGS}
    env.update(ALSA_CONFIG_PATH=config, HOME=directory, LC_ALL="C")
    env.update(extra or {})
    return env


def file_pcm(path, slave="type null"):
    """A PCM that writes the raw stream to path, every frame as the program gives it, and
    passes it on to the slave: by default a null device, which takes every frame at once, so
    that the whole tune "plays" as fast as it is rendered."""
    return 'type file\n    slave.pcm { %s }\n    file "%s"\n    format raw' % (slave, path)


def rate_converter(rate):
    """A PCM that converts the stream to another rate for the null device: its delay never
    comes down to 0, since the converter holds the last few frames for ever."""
    return "type plug\n    slave { pcm { type null } rate %d }" % rate


STAND_IN_VARIABLE = "PELLOQUIN_STAND_IN_PCM"


def stand_in_pcm(directory, **options):
    """The environment of a default PCM that is the stand-in sound card with the options
    (delay_floor=44100, drain="underrun"), or None when the test runs without the plugin
    (CTest gives its path in PELLOQUIN_STAND_IN_PCM)."""
    plugin = os.environ.get(STAND_IN_VARIABLE)
    if not plugin:
        return None
    settings = " ".join("%s %s" % (key, value) for key, value in options.items())
    definitions = 'pcm_type.pelloquin_stand_in {\n    lib "%s"\n}\n' % plugin
    return alsa_environment(directory, "type pelloquin_stand_in " + settings,
                            definitions=definitions)


def parse_progress(stdout, terminal=False):
    """Splits a live run's standard output into what came before the first progress line
    and the progress lines, each "N% played" without its carriage return. Raises
    ValueError when a progress line is not of that form or lines are not separated by
    carriage returns alone. On a terminal (the terminal's CR LF read as LF) the last line
    is ended by a newline, which a pipe or a file never gets."""
    head, sep, rest = stdout.partition(STATUS_LINES)
    if not sep:
        raise ValueError("no status lines in %r" % stdout[:400])
    if terminal:
        if not rest.endswith(b"\r\n"):
            raise ValueError("the last progress line on a terminal must end in a newline")
        rest = rest[:-1]
    if not rest.endswith(b"\r") or b"\n" in rest:
        raise ValueError("progress lines must end in a carriage return, never a newline")
    values = []
    for line in rest[:-1].split(b"\r"):
        number, sep, word = line.partition(b"% ")
        if not sep or word != b"played" or not number.isdigit():
            raise ValueError("not a progress line: %r" % line)
        values.append(int(number))
    return head + STATUS_LINES, values


class PulseServer:
    """A PulseAudio daemon of our own: a null sink, which consumes audio at real speed,
    and a native-protocol socket in a private directory. Used as a context manager; it is
    stopped and its directory removed at the end.

    Running as root (as CI does) works with the daemon in user mode, as long as its home,
    runtime and state directories are ours. A null sink that nobody plays on runs with a
    latency of two seconds and lets a new stream wait up to that long before it plays; a
    silent low-latency stream keeps it ticking like a real sound card."""

    START_TIMEOUT = 15.0
    STEADY_LATENCY = 0.05

    def __init__(self, log_underruns=False):
        """log_underruns: the daemon logs at its debug level, which names each stream that
        runs dry (underran())."""
        self.log_level = "debug" if log_underruns else "notice"
        self.directory = tempfile.mkdtemp(prefix="pelloquin-pulse-")
        self.socket = os.path.join(self.directory, "native")
        self.env = {k: v for k, v in os.environ.items() if k not in _FOREIGN_SETTINGS}
        self.env.update(HOME=self.directory,
                        PULSE_RUNTIME_PATH=os.path.join(self.directory, "runtime"),
                        PULSE_STATE_PATH=os.path.join(self.directory, "state"),
                        XDG_CONFIG_HOME=os.path.join(self.directory, "config"),
                        PULSE_SERVER="unix:" + self.socket)
        self.log_path = os.path.join(self.directory, "pulseaudio.log")
        self.daemon = None
        self.keeper = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, *exc):
        self._stop()

    def open_to_other_users(self):
        """Lets a program run by another user connect: the socket's directory and the socket
        are kept to their owner by default."""
        os.chmod(self.directory, 0o755)
        os.chmod(self.socket, 0o777)

    def client_environment(self, directory):
        """Environment for the program, with ALSA's default PCM on this server."""
        return alsa_environment(directory, "type pulse",
                                {"PULSE_SERVER": "unix:" + self.socket})

    def _start(self):
        daemon = shutil.which("pulseaudio")
        if daemon is None:
            raise RuntimeError("pulseaudio is not installed (scripts/setup.sh test)")
        with open(self.log_path, "wb") as log:
            self.daemon = subprocess.Popen(
                [daemon, "--daemonize=no", "--system=no", "-n", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                 "--log-target=stderr", "--log-level=" + self.log_level,
                 "--load=module-null-sink sink_name=stand_in format=float32le rate=44100 "
                 "channels=2",
                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env,
                start_new_session=True)
        deadline = time.monotonic() + self.START_TIMEOUT
        while self._pactl("info").returncode != 0:
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not come up:\n" + self.log())
            time.sleep(0.05)
        self.keeper = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--latency-msec=10", "/dev/zero"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env)
        # The sink finishes the long block it started while idle before it follows the
        # keeper's latency: wait until it does.
        while self._sink_latency() > self.STEADY_LATENCY:
            if self.keeper.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the null sink does not settle:\n" + self.log())
            time.sleep(0.05)

    def _pactl(self, *arguments):
        """pactl's answer; a server that takes no request (stopped, or wedged) fails the test
        after PATIENCE_SECONDS, naming the request, instead of holding it."""
        try:
            return subprocess.run(["pactl", *arguments], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, timeout=PATIENCE_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError("no answer to pactl %s within %.1f s"
                                 % (" ".join(arguments), PATIENCE_SECONDS)) from None

    def _sink_latency(self):
        """The null sink's current latency in seconds (infinite when it cannot be read)."""
        listing = self._pactl("list", "sinks").stdout
        found = re.search(r"Latency: (\d+) usec", listing)
        return int(found.group(1)) / 1e6 if found else float("inf")

    def plays(self, stream):
        """Whether a stream of that name plays on the server now."""
        listing = self._pactl("list", "sink-inputs").stdout
        return ('media.name = "%s"' % stream) in listing

    def underran(self, stream):
        """Whether the server has found the named stream run dry since it started: a client
        that gave it nothing in time (log_underruns must be set)."""
        return ("Implicit underrun of '%s'" % stream) in self.log()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _stop(self):
        for process in (self.keeper, self.daemon):
            if process is None or process.poll() is not None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)
