"""Shared pieces of the end-to-end tests: a virtual X display with a window
manager, the real quarlox binary with a temporary data folder, and the
desktop tools (xdotool, xclip) the tests drive it with.

Every process a test starts is ended by its own id."""

import atexit
import ctypes
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

# What of the runner's environment reaches the programs the tests start: the
# programs' search path, the time zone, the temporary folder, the sanitizers'
# options and the runner's knobs of these tests (which build, how many runs).
# A desktop session's variables (its bus, XDG folders and desktop name, GTK
# and Qt themes, input methods, session manager) or the app's own variables
# set for a run of one's own would make the app and every tool behave as
# there, not as the test says.
_KEPT = re.compile(r"^(PATH|TZ|TMPDIR|USER|LOGNAME|(A|UB|L)SAN_OPTIONS|QUARLOX_(BIN|BUILD|E2E_\w+|\w+_RUNS))$")

# A session bus address no library can connect to: without one, D-Bus and
# GLib programs launch a bus daemon for the display that outlives the test.
# A test that wants a bus starts one of its own and gives its address.
NO_BUS = "disabled:"


def _own_environment():
    """Every test program runs in a clean environment and a home of its own,
    removed at its end, so that neither the app nor a tool a test starts
    reads the runner's desktop settings or writes into their files; the
    outside hosts' addresses point at a closed loopback port unless a test
    gives its own."""
    kept = {k: v for k, v in os.environ.items() if _KEPT.match(k)}
    os.environ.clear()
    os.environ.update(kept)
    os.environ["LANG"] = "C.UTF-8"
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = NO_BUS
    root = tempfile.mkdtemp(prefix="quarlox-e2e-home-")
    for name, sub in [("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_DATA_HOME", "home/.local/share"),
                      ("XDG_CACHE_HOME", "home/.cache"), ("XDG_STATE_HOME", "home/.local/state"),
                      ("XDG_RUNTIME_DIR", "runtime"), ("QUARLOX_HOME", "data")]:
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.environ[name] = path
    for name in ("QUARLOX_IMGUR_URL", "QUARLOX_CATBOX_URL", "QUARLOX_FEED_BASE"):
        os.environ[name] = "http://127.0.0.1:9/"
    fonts = os.path.join(root, "fonts.conf")
    with open(fonts, "w") as f:
        f.write(_FONTS)
    os.environ["FONTCONFIG_FILE"] = fonts
    atexit.register(shutil.rmtree, root, True)


# The faces the tests were made with (what scripts/install-deps installs),
# under the distribution's rules: the fonts a desktop brings along (and a
# sans face it prefers) would change every text's size on screen.
_FONTS = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/truetype/liberation2</dir>
  <cachedir>/var/cache/fontconfig</cachedir>
  <cachedir prefix="xdg">fontconfig</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
"""


_own_environment()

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


def poll(read, holds, timeout=10.0, step=0.05, what="the state", show=repr):
    """Reads until `holds(value)` is true and returns that value; past the
    bound it fails with the last value read. What is on screen, on the
    clipboard or in a window list lags behind the log line that announced
    it, so such a state is polled, never read once."""
    end = time.monotonic() + timeout
    while True:
        value = read()
        if holds(value):
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}; last read {show(value)}")
        time.sleep(step)


def _holds(want, check):
    if (want is None) == (check is None):
        raise TypeError("give either the value wanted or a check")
    return check if check is not None else (lambda value: value == want)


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

    def __init__(self, size="1920x1080x24", window_manager=True, openbox_config=None):
        self.size = size
        self.window_manager = window_manager
        self.openbox_config = openbox_config  # an rc.xml in place of openbox's own
        self.procs = []
        self.number = None
        self._xlib = None

    @property
    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = f":{self.number}"
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XDG_SESSION_TYPE", None)  # this display is X11, whatever session runs the tests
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
            config = ["--config-file", self.openbox_config] if self.openbox_config else []
            wm = subprocess.Popen(["openbox", "--sm-disable", *config], env=self.env,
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

    def _read_clipboard(self, target):
        argv = ["xclip", "-selection", "clipboard", "-o"]
        if target:
            argv += ["-t", target]
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=10).stdout

    def clipboard(self, want=None, target=None, check=None, timeout=10):
        """The clipboard's bytes (as `target`) once they are `want`, or once
        `check(bytes)` holds; fails past the bound."""
        return poll(lambda: self._read_clipboard(target), _holds(want, check), timeout=timeout, step=0.1,
                    what=f"the clipboard ({target or 'text'})")

    def _read_pixel(self, x, y):
        # Through a connection of the test's own: starting a program for each
        # read takes a second or more on a loaded machine, which is longer
        # than some states it checks last.
        if self._xlib is None:
            self._xlib = _Xlib(self.number)
        return self._xlib.pixel(x, y)

    def is_viewable(self, window):
        """Whether `window` is mapped and viewable now, asked on the test's own
        connection (quick enough to follow a window from one moment to the next)."""
        if self._xlib is None:
            self._xlib = _Xlib(self.number)
        return self._xlib.viewable(window)

    def window_at_rest(self, window, timeout=10):
        """(x, y, w, h) of `window` on the root once it is viewable and in the
        same place on two reads in a row: a window just mapped may still be
        placed by the window manager or moved by its program."""
        reads = []

        def read():
            info = self.run(["xwininfo", "-id", str(window)]).stdout
            found = [re.search(rf"{key}:\s+(-?\d+)", info) for key in
                     ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
            return tuple(int(m.group(1)) for m in found) if all(found) and "IsViewable" in info else None

        def still(now):
            steady = now is not None and bool(reads) and reads[-1] == now
            reads.append(now)
            return steady

        return poll(read, still, timeout=timeout, step=0.1, what=f"window {window} at rest")

    def pixel(self, x, y, want=None, check=None, timeout=10):
        """The screen's colour at (x, y) as 0xRRGGBB once it is `want`, or once
        `check(colour)` holds; fails past the bound."""
        return poll(lambda: self._read_pixel(x, y), _holds(want, check), timeout=timeout, step=0.1,
                    what=f"the pixel at {x},{y}", show=lambda c: f"#{c:06X}")

    def stop(self):
        if self._xlib is not None:
            self._xlib.close()
            self._xlib = None
        for p in reversed(self.procs):
            end_process(p, timeout=5)
        self.procs.clear()


class _Xlib:
    """One Xlib connection to a display, for reading the screen's pixels."""

    _lib = None
    # An X error (a read outside the screen) would end the test process in
    # Xlib's own handler; this one lets the call fail instead.
    _handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)

    def __init__(self, number):
        if _Xlib._lib is None:
            x11 = ctypes.CDLL("libX11.so.6")
            x11.XOpenDisplay.restype = ctypes.c_void_p
            x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
            x11.XDefaultRootWindow.restype = ctypes.c_ulong
            x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
            x11.XGetImage.restype = ctypes.c_void_p
            x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
            x11.XGetPixel.restype = ctypes.c_ulong
            x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            x11.XDestroyImage.argtypes = [ctypes.c_void_p]
            x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
            x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
            x11.XSetErrorHandler(_Xlib._handler)
            _Xlib._lib = x11
        self.x11 = _Xlib._lib
        self.dpy = self.x11.XOpenDisplay(f":{number}".encode())
        if not self.dpy:
            raise AssertionError(f"cannot open display :{number}")

    def pixel(self, x, y):
        """0xRRGGBB at (x, y) of the root window (a 24-bit TrueColor screen)."""
        all_planes, z_pixmap = (1 << 64) - 1, 2
        image = self.x11.XGetImage(self.dpy, self.x11.XDefaultRootWindow(self.dpy), x, y, 1, 1, all_planes, z_pixmap)
        if not image:
            raise AssertionError(f"cannot read the screen at {x},{y}")
        try:
            return self.x11.XGetPixel(image, 0, 0) & 0xFFFFFF
        finally:
            self.x11.XDestroyImage(image)

    class _Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    def viewable(self, window):
        attributes = _Xlib._Attributes()
        if not self.x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == 2  # IsViewable

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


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
        for name, value in self.extra_env.items():  # None takes a variable away
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, args=None, wait_ready=True):
        self.spawn([BIN, *(args if args is not None else self.args)], wait_ready,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def spawn(self, argv, wait_ready, **kw):
        """Starts the program; `started` is the log's position before it, so
        the ready line waited for is this run's, not an earlier run's."""
        self.started = self.mark()
        self.proc = subprocess.Popen(argv, env=self.env, **kw)
        if wait_ready:
            # A start does the most work of all: a loaded machine has taken
            # more than 15 s for it.
            self.wait_log(r"ready, hotkey ", after=self.started, timeout=30)
            # The overlays warm up after "ready", mapped for a moment under the
            # same name as a session's: a test begins once they are done.
            self.wait_log(r"^warmed up in \d+ ms$", after=self.started, timeout=30)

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

    def _entries(self):
        """The log's messages as [time stamp, message]; a line without a
        stamp belongs to the message before it."""
        out = []
        for line in self.log().rstrip("\n").split("\n"):
            m = re.match(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$", line)
            if m:
                out.append([m.group(1), m.group(2)])
            elif out:
                out[-1][1] += "\n" + line
        return out

    def messages(self):
        """The log's messages without their time stamps."""
        return [message for _, message in self._entries()]

    def logged_at(self, pattern):
        """When the messages matching `pattern` were logged, as time.time() counts."""
        rx = re.compile(pattern)
        return [datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()
                for stamp, message in self._entries() if rx.search(message)]

    def mark(self):
        """The log's position now (a count of messages); a wait_log with
        after=it looks only at the messages that come later."""
        return len(self.messages())

    def wait_log(self, pattern, timeout=15, count=1, after=0):
        """The messages matching `pattern` after position `after`, once there
        are `count` of them. `pattern` is a text or a compiled pattern."""
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(pattern)

        def found():
            hits = [m for m in self.messages()[after:] if rx.search(m)]
            return hits if len(hits) >= count else None

        try:
            return wait_for(found, timeout=timeout, what=f"log line /{rx.pattern}/")
        except AssertionError:
            raise AssertionError(f"no log line /{rx.pattern}/ after message {after} in:\n{self.log()}") from None

    def socket_name(self):
        data = os.path.normpath(os.path.abspath(self.home)).encode()
        return f"quarlox-{os.getuid()}-{_fnv1a(data):016x}"

    def send(self, line, answer=None, timeout=15):
        """Sends one line (text or bytes) to the running app. The log's
        position is taken before the line goes out, so an answer that comes
        at once is still found: with `answer` (a pattern) this waits for it
        and returns the matching messages; without, it returns that position
        for a later wait_log(..., after=it)."""
        at = self.mark()
        data = line if isinstance(line, bytes) else line.encode()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect("\0" + self.socket_name())
            s.sendall(data + b"\n")
        if answer is None:
            return at
        return self.wait_log(answer, timeout=timeout, after=at)

    def test_command(self, name, argument="", answer=None, timeout=15):
        """A command of the test build; answered as send() is."""
        return self.send(f"test {name} {argument}".rstrip(), answer=answer, timeout=timeout)

    def probe(self, name, timeout=10):
        """Where the test build's element `name` is: (x, y, w, h, text) in
        root pixels, or None when no visible element has that id."""
        rx = re.compile(rf"^probe {re.escape(name)}: (?:(-?\d+) (-?\d+) (\d+) (\d+) \| ?(.*)|not found)$", re.S)
        hit = rx.match(self.test_command("probe", name, answer=rx, timeout=timeout)[0])
        if hit.group(1) is None:
            return None
        return int(hit.group(1)), int(hit.group(2)), int(hit.group(3)), int(hit.group(4)), hit.group(5)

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
    openbox_config = None

    @classmethod
    def setUpClass(cls):
        cls.display = Display(cls.display_size, openbox_config=cls.openbox_config).start()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def make_app(self, **kw):
        app = App(self.display, **kw)
        self.addCleanup(app.cleanup)
        return app
