"""Helpers for the hotkey and desktop tests: a tiny X client (x_fixture.c,
compiled once per run) that holds a key grab or maps a window, and counting
of the capture requests the hotkey makes."""

import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_BUILT = None

# The stand-in capture logs this for every press that reaches it.
CAPTURE_LINE = r"^capture asked for"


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
    return sum(1 for m in app.messages() if m.startswith("capture asked for"))
