"""Helpers for the hotkey and desktop tests: a tiny X client (x_fixture.c,
compiled once per run) that holds a key grab or maps a window, and counting
of the capture requests the hotkey makes."""

import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_BUILT = None

# The stand-in capture logs this for every press that reaches it.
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
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


# The keycode of the physical W key (evdev 17 + 8) and the core modifier masks.
KEYCODE_W = 25
CONTROL, MOD1, NUM_LOCK = 4, 8, 16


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
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for stream in (self.desktop.stdin, self.desktop.stdout, self.daemon.stdout):
            if stream:
                stream.close()
