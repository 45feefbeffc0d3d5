"""Shared pieces of the end-to-end tests: a virtual X display with a window
manager, the real quarlox binary with a temporary data folder, and the
desktop tools (xdotool, xclip) the tests drive it with.

Every process a test starts is ended by its own id."""

import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

def _own_home():
    """Every test program runs in a home of its own, removed at its end, so
    that neither the app nor a tool a test starts writes into the user's own
    files; the outside hosts' addresses point at a closed loopback port
    unless a test gives its own."""
    root = tempfile.mkdtemp(prefix="quarlox-e2e-home-")
    for name, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_DATA_HOME", "home/.local/share"),
                      ("XDG_CACHE_HOME", "home/.cache"), ("XDG_STATE_HOME", "home/.local/state"),
                      ("QUARLOX_HOME", "data")]:
        path = os.path.join(root, sub)
        os.makedirs(path, exist_ok=True)
        os.environ[name] = path
    for name in ("QUARLOX_IMGUR_URL", "QUARLOX_CATBOX_URL", "QUARLOX_FEED_BASE"):
        os.environ.setdefault(name, "http://127.0.0.1:9/")
    atexit.register(shutil.rmtree, root, True)


_own_home()

BIN = os.environ.get("QUARLOX_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "Quarlox.app", "Contents", "bin", "quarlox")
BIN = os.path.abspath(BIN)
BIN_DIR = os.path.dirname(BIN)


def wait_for(check, timeout=10.0, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def end_process(proc, timeout=10):
    """Ends a process this test started: a polite TERM, then KILL if it lingers."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _free_display():
    """A display number nobody uses now (for servers without -displayfd)."""
    for n in range(90, 400):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display number")


class Display:
    """Xvfb plus openbox (and optionally a tray host) on a display of its own."""

    def __init__(self, size="1920x1080x24", window_manager=True):
        self.size = size
        self.window_manager = window_manager
        self.procs = []
        self.number = None

    @property
    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = f":{self.number}"
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def start(self):
        # Xvfb picks a free display itself and tells its number on a pipe, so
        # test files started at the same time never share a display.
        for _ in range(3):
            read_end, write_end = os.pipe()
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size, "-nolisten", "tcp", "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
            os.close(write_end)
            with os.fdopen(read_end) as f:
                text = f.readline().strip()
            if text.isdigit() and xvfb.poll() is None:
                self.number = int(text)
                if self._answers():
                    self.procs.append(xvfb)
                    break
            xvfb.kill()
            xvfb.wait()
        else:
            raise RuntimeError("Xvfb did not start")
        if self.window_manager:
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(wm)
            wait_for(lambda: "_NET_SUPPORTING_WM_CHECK" in self.run(["xprop", "-root"]).stdout,
                     timeout=10, what="openbox")
        return self

    def _answers(self):
        try:
            return subprocess.run(["xdpyinfo"], env={**os.environ, "DISPLAY": f":{self.number}"},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=5).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    def start_process(self, argv, **kw):
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def run(self, argv, timeout=20, check=False, input=None):
        return subprocess.run(argv, env=self.env, capture_output=True, text=input is None or isinstance(input, str),
                              timeout=timeout, check=check, input=input)

    def xdotool(self, *args):
        return self.run(["xdotool", *map(str, args)]).stdout.strip()

    def windows_named(self, name):
        out = self.run(["xdotool", "search", "--name", name]).stdout.split()
        return [int(w) for w in out]

    def close_windows_named(self, name):
        for w in self.windows_named(name):
            self.run(["xdotool", "windowclose", str(w)])

    def clipboard(self, target=None):
        argv = ["xclip", "-selection", "clipboard", "-o"]
        if target:
            argv += ["-t", target]
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=10).stdout

    def stop(self):
        for p in reversed(self.procs):
            end_process(p, timeout=5)
        self.procs.clear()


def _fnv1a(data: bytes) -> int:
    h = 1469598103934665603
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


class App:
    """One run of the real binary with a temporary data folder and HOME."""

    def __init__(self, display, home=None, args=(), env=None, config_home=None):
        self.display = display
        self.tmp = tempfile.mkdtemp(prefix="quarlox-e2e-")
        self.home = home or os.path.join(self.tmp, "data")
        self.user_home = os.path.join(self.tmp, "home")
        os.makedirs(self.user_home, exist_ok=True)
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.proc = None
        self.config_home = config_home

    @property
    def env(self):
        env = self.display.env if self.display else dict(os.environ)
        env["HOME"] = self.user_home
        env["XDG_CONFIG_HOME"] = self.config_home or os.path.join(self.user_home, ".config")
        env["XDG_RUNTIME_DIR"] = self.tmp
        env["QT_FONT_DPI"] = "96"
        if self.home is not None:
            env["QUARLOX_HOME"] = self.home
        env.update(self.extra_env)
        return env

    def start(self, args=None, wait_ready=True):
        self.proc = subprocess.Popen([BIN, *(args if args is not None else self.args)], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait_ready:
            self.wait_log(r"ready, hotkey ")
            # The overlays warm up after "ready", mapped for a moment under the
            # same name as a session's: a test begins once they are done.
            self.wait_log(r"^warmed up in \d+ ms$", timeout=30)
        return self

    def run_once(self, args=(), timeout=30):
        """Runs another copy to its end; returns the finished process."""
        return subprocess.run([BIN, *args], env=self.env, capture_output=True, timeout=timeout)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def log(self):
        try:
            with open(self.path("quarlox.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def messages(self):
        """The log's messages without their time stamps."""
        out = []
        for line in self.log().rstrip("\n").split("\n"):
            m = re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)$", line)
            if m:
                out.append(m.group(1))
            elif out:
                out[-1] += "\n" + line
        return out

    def wait_log(self, pattern, timeout=15, count=1):
        rx = re.compile(pattern)

        def found():
            hits = [m for m in self.messages() if rx.search(m)]
            return hits if len(hits) >= count else None

        try:
            return wait_for(found, timeout=timeout, what=f"log line /{pattern}/")
        except AssertionError:
            raise AssertionError(f"no log line /{pattern}/ in:\n{self.log()}") from None

    def socket_name(self):
        data = os.path.normpath(os.path.abspath(self.home)).encode()
        return f"quarlox-{os.getuid()}-{_fnv1a(data):016x}"

    def send(self, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("\0" + self.socket_name())
        s.sendall(line.encode() + b"\n")
        s.close()

    def test_command(self, name, argument=""):
        self.send(f"test {name} {argument}".rstrip())

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        end_process(self.proc)

    def alert_pids(self):
        """Alert helpers this app started (found by its data folder in their environment)."""
        mark = f"QUARLOX_HOME={self.home}".encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
                if not argv0.endswith(b"quarlox-alert"):
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                continue
        return pids

    def cleanup(self):
        self.stop()
        # An alert shown where nobody can close it (the offscreen platform) is
        # ended here, by its own id.
        for pid in self.alert_pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)


class DisplayTest(unittest.TestCase):
    """A test case with one virtual display for the whole class."""

    display_size = "1920x1080x24"

    @classmethod
    def setUpClass(cls):
        cls.display = Display(cls.display_size).start()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def make_app(self, **kw):
        app = App(self.display, **kw)
        self.addCleanup(app.cleanup)
        return app
