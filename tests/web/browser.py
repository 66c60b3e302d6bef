"""Headless Chromium, driven over the DevTools protocol through a pipe (no websocket, no
package beyond the standard library), and the page served as `make serve-web` serves it.

Chromium is Debian's, started with a new empty profile and everything that would reach the
network switched off. Its audio goes to the PulseAudio server the test hands it, never to
sound hardware. Every session the page opens (the page, its workers) reports its console
errors and uncaught exceptions into `errors`.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "program"))

CHROMIUM_FLAGS = [
    "--headless", "--autoplay-policy=no-user-gesture-required", "--disable-gpu",
    "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
]


def chromium():
    return shutil.which("chromium")


class ProtocolError(RuntimeError):
    pass


class Browser:
    """One Chromium process. Used as a context manager; killed and its profile removed at
    the end."""

    def __init__(self, env, flags=()):
        self.profile = tempfile.mkdtemp(prefix="pelloquin-chromium-")
        self.errors = []
        self.targets = []  # the url of every page, worker and worklet it attached to
        self.running = {}  # of those, the ones still there: their url by session
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._lock = threading.Condition()
        self._closed = False  # set when Chromium has closed its end of the pipe
        flags = CHROMIUM_FLAGS + list(flags) + ["--user-data-dir=" + self.profile]
        if os.getuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        # The protocol pipe: Chromium reads commands on fd 3 and answers on fd 4.
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()
        self._log = open(os.path.join(self.profile, "chromium.log"), "wb")
        self.process = subprocess.Popen(
            [chromium()] + flags + ["about:blank"], env=env, stdin=subprocess.DEVNULL,
            stdout=self._log, stderr=self._log, start_new_session=True,
            pass_fds=(3, 4), preexec_fn=lambda: (os.dup2(commands_read, 3),
                                                 os.dup2(answers_write, 4)))
        os.close(commands_read)
        os.close(answers_write)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close", timeout=10)
                self.process.wait(timeout=10)
            except (ProtocolError, subprocess.TimeoutExpired, OSError):
                os.killpg(self.process.pid, 9)
                self.process.wait()
        os.close(self._commands)
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    # The parts of a process's proportional set size that it holds itself: its own memory
    # and shared memory (each page shared by n processes counted 1/n in each), also where
    # swapped out; not the program's files mapped from disk, which the kernel drops and
    # reads again as other work needs the memory.
    HELD = ("Pss_Anon:", "Pss_Shmem:", "SwapPss:")

    def memory_in_use(self):
        """What Chromium's processes hold in memory, in bytes."""
        return self._memory("smaps_rollup", self.HELD)

    def renderer_memory(self):
        """What Chromium's renderer processes (the pages and their workers and worklets)
        hold in memory, in bytes: their resident memory of their own and shared, not the
        program's files they map."""
        return self._memory("status", ("RssAnon:", "RssShmem:"), b"--type=renderer")

    def _memory(self, table, fields, kind=b""):
        """The sum of those fields (in kB) of a /proc table over Chromium's processes whose
        command line holds `kind`, in bytes."""
        total = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.getsid(int(entry)) != self.process.pid:
                    continue
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    if kind not in cmdline.read():
                        continue
                with open("/proc/%s/%s" % (entry, table)) as values:
                    total += sum(int(line.split()[1]) * 1024 for line in values if line.startswith(fields))
            except OSError:
                pass  # a process that has just ended
        return total

    def workers(self):
        """The workers of pages that run now, by the browser's own list: (script's file name,
        target id) of each."""
        targets = self.send("Target.getTargets")["targetInfos"]
        return sorted((t["url"].rsplit("/", 1)[-1], t["targetId"]) for t in targets if t["type"] == "worker")

    def collect_garbage(self):
        """A full garbage collection in every page, worker and worklet attached now, so that
        what memory holds afterwards is what something still refers to."""
        for session in list(self.running):
            try:
                self.send("HeapProfiler.collectGarbage", session=session, timeout=10)
            except ProtocolError:
                pass  # a worker that has ended meanwhile

    def log(self):
        with open(os.path.join(self.profile, "chromium.log"), "rb") as f:
            return f.read().decode(errors="replace")

    # The protocol: JSON messages, each ended by a NUL byte.
    def _read(self):
        pending = b""
        with os.fdopen(self._answers, "rb", buffering=0) as answers:
            while True:
                chunk = answers.read(1 << 16)
                if not chunk:
                    break
                pending += chunk
                *messages, pending = pending.split(b"\0")
                for raw in messages:
                    self._dispatch(json.loads(raw))
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def _dispatch(self, message):
        with self._lock:
            if "id" in message:
                self._replies[message["id"]] = message
            else:
                self._events.append(message)
                self._note_errors(message)
            self._lock.notify_all()
        if message.get("method") == "Target.detachedFromTarget":
            with self._lock:
                self.running.pop(message["params"]["sessionId"], None)
                self._lock.notify_all()
        if message.get("method") == "Target.attachedToTarget":
            url = message["params"]["targetInfo"]["url"]
            self.targets.append(url)
            with self._lock:
                self.running[message["params"]["sessionId"]] = url
            # Workers and worklets are reported like the page itself.
            threading.Thread(target=self._watch, args=(message["params"]["sessionId"],),
                             daemon=True).start()

    def _note_errors(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            self.errors.append("exception: " + str(text))
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            texts = [str(arg.get("value", arg.get("description"))) for arg in params["args"]]
            self.errors.append("console.%s: %s" % (params["type"], " ".join(texts)))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.errors.append("log: " + params["entry"]["text"])

    def send(self, method, params=None, session=None, timeout=30):
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        try:
            os.write(self._commands, json.dumps(message).encode() + b"\0")
        except OSError as error:  # Chromium has gone
            raise ProtocolError("%s: %s" % (method, error)) from None
        deadline = time.monotonic() + timeout
        with self._lock:
            while ident not in self._replies:
                if self._closed or not self._lock.wait(deadline - time.monotonic()):
                    raise ProtocolError("no answer to %s" % method)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise ProtocolError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def wait_event(self, method, predicate=lambda params: True, timeout=30):
        """The first event of that method whose params satisfy predicate (taken from the
        events seen so far, then from those that come)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i, event in enumerate(self._events):
                    if event["method"] == method and predicate(event["params"]):
                        return self._events.pop(i)["params"]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    raise ProtocolError("no %s within %.0f s" % (method, timeout))
                self._lock.wait(remaining)

    def forget_events(self, method):
        """Drops the events of that method seen so far."""
        with self._lock:
            self._events = [event for event in self._events if event["method"] != method]

    def running_urls(self, timeout=0, gone=lambda urls: False):
        """The urls of the targets attached now; with a timeout, waits up to that long until
        gone(urls) holds."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not gone(list(self.running.values())):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    break
                self._lock.wait(remaining)
            return list(self.running.values())

    def _watch(self, session):
        for domain in ("Runtime.enable", "Log.enable"):
            try:
                self.send(domain, session=session)
            except ProtocolError:
                pass  # a worker that has ended already
        try:
            self.send("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False,
                                               "flatten": True}, session=session)
        except ProtocolError:
            pass  # a target without targets of its own

    def open_page(self, url, download_dir=None):
        """A new tab at url, loaded, and watched; returns a Page."""
        if download_dir:
            self.send("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir,
                                                      "eventsEnabled": True})
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self._watch(session)
        self.send("Page.enable", session=session)
        self.send("Page.navigate", {"url": url}, session=session)
        self.wait_event("Page.loadEventFired", timeout=30)
        return Page(self, session)


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def reload(self):
        """The page loaded anew, as the browser's reload button does."""
        self.browser.forget_events("Page.loadEventFired")  # of earlier navigations
        self.browser.send("Page.reload", session=self.session)
        self.browser.wait_event("Page.loadEventFired", timeout=30)

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression (awaited when it is a promise)."""
        result = self.browser.send("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True,
        }, session=self.session, timeout=timeout)
        if "exceptionDetails" in result:
            raise ProtocolError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60, interval=0.05):
        """Polls until the expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("still false after %.0f s: %s" % (timeout, expression))
            time.sleep(interval)

    def click(self, element_id):
        """A real mouse click in the middle of the element of that id."""
        self.click_on("document.getElementById(%s)" % json.dumps(element_id))

    def click_on(self, element):
        """A real mouse click in the middle of an element (a JavaScript expression), as a
        user makes it: scrolled into view first, since the page grows with every run."""
        box = self.evaluate("(() => { const e = %s;"
                            " e.scrollIntoView({ block: 'center' });"
                            " const r = e.getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % element)
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                           "button": "left", "clickCount": 1},
                              session=self.session)

    # Keys by their DOM names: key, code and the virtual key code the browser's input takes.
    KEYS = {"Escape": ("Escape", "Escape", 27), "Space": (" ", "Space", 32),
            "ArrowLeft": ("ArrowLeft", "ArrowLeft", 37), "ArrowRight": ("ArrowRight", "ArrowRight", 39),
            "ArrowUp": ("ArrowUp", "ArrowUp", 38), "ArrowDown": ("ArrowDown", "ArrowDown", 40),
            "PageUp": ("PageUp", "PageUp", 33), "PageDown": ("PageDown", "PageDown", 34),
            "Home": ("Home", "Home", 36), "End": ("End", "End", 35), "Tab": ("Tab", "Tab", 9),
            "Enter": ("Enter", "Enter", 13), "m": ("m", "KeyM", 77), "l": ("l", "KeyL", 76)}

    def press(self, name, shift=False):
        """A key pressed and released, as a keyboard sends it to the focused element."""
        key, code, virtual = self.KEYS[name]
        down = {"type": "keyDown" if len(key) == 1 or name == "Enter" else "rawKeyDown", "key": key,
                "code": code, "windowsVirtualKeyCode": virtual, "modifiers": 8 if shift else 0}
        if len(key) == 1:
            down["text"] = key
        elif name == "Enter":
            down["text"] = "\r"
        self.browser.send("Input.dispatchKeyEvent", down, session=self.session)
        self.browser.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code,
                                                     "windowsVirtualKeyCode": virtual,
                                                     "modifiers": down["modifiers"]},
                          session=self.session)

    def press_escape(self):
        self.press("Escape")

    def console_text(self):
        return self.evaluate("document.getElementById('console').textContent")


class Server:
    """scripts/serve_web.py on a free port of 127.0.0.1, as `make serve-web` runs it."""

    def __init__(self, folder):
        self._start([sys.executable, os.path.join(SOURCE_DIR, "scripts", "serve_web.py"), folder, "0"],
                    lambda line: line.rsplit(" ", 1)[-1].strip())

    def _start(self, command, url_of_first_line, stderr=None):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        stderr=stderr, text=True)
        line = self.process.stdout.readline()
        self.url = url_of_first_line(line)
        self.port = self.url.rstrip("/").rsplit(":", 1)[-1]
        if not self.url.startswith("http://127.0.0.1:"):
            self.process.kill()
            raise RuntimeError("the server printed %r" % line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class PlainServer(Server):
    """Python's own static file server (`python3 -m http.server`) on a free port of
    127.0.0.1: the files as any plain server sends them, without the two headers of
    cross-origin isolation."""

    def __init__(self, folder):
        # It prints "Serving HTTP on 127.0.0.1 port P (http://127.0.0.1:P/) ...", and a line
        # on standard error for every request.
        self._start([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                     "--directory", folder],
                    lambda line: line.split("(", 1)[-1].split(")", 1)[0], stderr=subprocess.DEVNULL)
