"""Helpers for the hotkey and desktop tests: a tiny X client (x_fixture.c,
compiled once per run) that holds a key grab or maps a window, and counting
of the capture requests the hotkey makes."""

import fcntl
import os
import subprocess
import tempfile
import time

import harness
from harness import Display, DisplayTest, end_process

HERE = os.path.dirname(os.path.abspath(__file__))
_BUILT = None

# A test build logs this for every press of the hotkey.
CAPTURE_LINE = r"^hotkey pressed$"


def fixture_program():
    global _BUILT
    if _BUILT is None:
        out = os.path.join(tempfile.mkdtemp(prefix="quarlox-fixture-"), "x_fixture")
        subprocess.run(["cc", "-O1", "-o", out, os.path.join(HERE, "x_fixture.c"), "-lxcb"], check=True)
        _BUILT = out
    return _BUILT


class XClient:
    """One run of x_fixture; ended by its own id."""

    def __init__(self, display, *args):
        self.proc = subprocess.Popen([fixture_program(), *map(str, args)], env=display.env,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"x_fixture {args} ended early: {self.lines}")
            self.lines.append(line.strip())
            if line.strip() == "ready":
                break
            if line.startswith("refused"):
                raise AssertionError(f"x_fixture {args}: {line.strip()}")

    @property
    def window(self):
        for line in self.lines:
            if line.startswith("window "):
                return int(line.split()[1])
        return None

    def stop(self):
        """Ends it; what it printed meanwhile is added to `lines`."""
        if self.proc.stdout.closed:
            return
        end_process(self.proc)
        self.lines += [line.strip() for line in self.proc.stdout.read().splitlines()]
        self.proc.stdout.close()


# The keycode of the physical W key (evdev 17 + 8) and the core modifier masks.
KEYCODE_W = 25
SHIFT, CONTROL, MOD1, NUM_LOCK = 1, 4, 8, 16


def captures(app):
    return sum(1 for m in app.messages() if m == "hotkey pressed")


_FAKE_BUS = None


def fake_desktop_program():
    global _FAKE_BUS
    if _FAKE_BUS is None:
        out = os.path.join(tempfile.mkdtemp(prefix="quarlox-fakebus-"), "fake_bus_service")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6DBus"], capture_output=True, text=True,
                               check=True).stdout.split()
        subprocess.run(["c++", "-std=c++17", "-fPIC", "-O0", os.path.join(HERE, "fake_bus_service.cpp"), *flags,
                        "-o", out], check=True)
        _FAKE_BUS = out
    return _FAKE_BUS


class SessionBus:
    """A private D-Bus session bus and, on it, the stand-in desktop
    (fake_bus_service.cpp); both ended by their own ids."""

    def __init__(self, display, record, scheme=0):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon gave no address")
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address}
        self.desktop = subprocess.Popen([fake_desktop_program(), record, str(scheme)],
                                        env={**display.env, **self.env, "QT_QPA_PLATFORM": "offscreen"},
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.desktop.stdout.readline().strip() != "ready":
            self.stop()
            raise AssertionError("the stand-in desktop did not start")

    def set_scheme(self, value):
        self.desktop.stdin.write(f"scheme {value}\n")
        self.desktop.stdin.flush()
        assert self.desktop.stdout.readline().strip() == f"sent {value}"

    def stop(self):
        for p in (self.desktop, self.daemon):
            end_process(p)
        for stream in (self.desktop.stdin, self.desktop.stdout, self.daemon.stdout):
            if stream:
                stream.close()


def _free_high_display():
    # Above the numbers the shared harness scans (90..399), so that no test
    # file started at the same moment can pick the same one.
    for n in range(500, 900):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display number")


class DesktopDisplayTest(DisplayTest):
    """A DisplayTest whose display is surely its own. Two test files that
    start at the same moment can pick the same free display number, and the
    loser's Xvfb then exits while the other one answers for it: grabs and
    windows of another file's apps would leak into these tests. These
    displays come from a range of their own, are picked under a lock, and
    are checked to be still alive."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(tempfile.gettempdir(), "quarlox-e2e-display.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            shared_picker = harness._free_display
            harness._free_display = _free_high_display
            try:
                for _ in range(5):
                    display = Display(cls.display_size, openbox_config=cls.openbox_config).start()
                    time.sleep(0.5)
                    if display.procs and display.procs[0].poll() is None:
                        cls.display = display
                        return
                    display.stop()
            finally:
                harness._free_display = shared_picker
        raise RuntimeError("no display of our own")
