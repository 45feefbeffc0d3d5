"""Helpers for the capture tests: a known pattern on the desktop, the press
that starts a capture, mouse drags, and exact picture comparisons."""

import glob
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness
from harness import Display, poll, wait_for


def write_pattern(path, width, height, seed=0):
    """A PNG where nearly every pixel differs from its neighbours, so that a
    crop that is off by one pixel or has its channels swapped never matches."""
    raw = bytearray()
    xs = range(width)
    for y in range(height):
        raw.append(0)
        row = bytearray(width * 3)
        row[0::3] = bytes((x + y + seed) & 255 for x in xs)
        row[1::3] = bytes(((x >> 3) * 7 + y) & 255 for x in xs)
        row[2::3] = bytes(((y >> 2) ^ x ^ seed) & 255 for x in xs)
        raw += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b""))
    return path


def show_on_root(display, path):
    """Makes the picture the root window's background (a static desktop)."""
    display.run(["display", "-window", "root", path], timeout=30)


def crop(src, dst, x, y, w, h):
    subprocess.run(["convert", src, "-crop", f"{w}x{h}+{x}+{y}", "+repage", dst], check=True, timeout=60)
    return dst


def differing_pixels(a, b):
    """ImageMagick's absolute error count: 0 when every pixel is equal."""
    r = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True, timeout=60)
    try:
        return int(float(r.stderr.strip().split()[0]))
    except (ValueError, IndexError):
        raise AssertionError(f"compare failed: {r.stderr}")


def clipboard_picture(display, path, timeout=10):
    """Waits until the clipboard holds a PNG with exactly the pixels of the
    picture at `path`; returns its bytes."""
    def same(data):
        if not data:
            return False
        with tempfile.NamedTemporaryFile(suffix=".png") as f:
            f.write(data)
            f.flush()
            return differing_pixels(f.name, path) == 0
    return display.clipboard(target="image/png", check=same, timeout=timeout)


def size_of(path):
    r = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True, timeout=30)
    w, h = r.stdout.split()
    return int(w), int(h)


def write_settings(home, **values):
    """A settings file before the first start, so that no first-run window
    covers the desktop."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump(values, f)


def screenshots(app):
    return sorted(glob.glob(os.path.join(app.path("Screenshots"), "**", "*.png"), recursive=True))


def press_hotkey(display):
    """The default hotkey, Ctrl+Alt+W."""
    display.xdotool("key", "ctrl+alt+w")


def history_lines(app):
    try:
        with open(app.path("history.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def visible_overlays(display):
    out = display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox overlay$"]).stdout.split()
    return [int(w) for w in out]


def window_geometry(display, window):
    """(x, y, width, height) of a window on the root, from xwininfo."""
    info = display.run(["xwininfo", "-id", str(window)]).stdout
    values = [int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
              for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    return tuple(values)


def focused_window(display):
    out = display.run(["xdotool", "getwindowfocus"]).stdout.strip()
    return int(out) if out.isdigit() else 0


def drag(display, x0, y0, x1, y1, button=1):
    display.xdotool("mousemove", x0, y0)
    display.xdotool("mousedown", button)
    # Steps on the way, as a hand would make them.
    for i in range(1, 4):
        display.xdotool("mousemove", x0 + (x1 - x0) * i // 4, y0 + (y1 - y0) * i // 4)
    display.xdotool("mousemove", x1, y1)
    display.xdotool("mouseup", button)


def click(display, x, y, button=1):
    display.xdotool("mousemove", x, y)
    display.xdotool("click", button)


def start_session(app, display, overlays=1):
    """Presses the hotkey and waits for this press's session: a log line per
    overlay shown, then the overlays mapped (they are mapped after their
    lines); returns the visible overlays."""
    at = app.mark()
    press_hotkey(display)
    app.wait_log(r"^visible after \d", count=overlays, after=at)
    return poll(lambda: visible_overlays(display), lambda shown: len(shown) == overlays,
                what=f"{overlays} overlays on screen")


def wait_focus(display, window, what="the focus"):
    poll(lambda: focused_window(display), lambda focused: focused == window, what=what)


def wait_overlays_gone(display, timeout=10):
    wait_for(lambda: not visible_overlays(display), timeout=timeout, what="overlays to close")


DUMMY_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xorg-dummy.conf")


class TwoMonitorDisplay(Display):
    """Xorg with the dummy driver showing two 1920x1080 monitors side by side
    (Xvfb cannot show two RandR monitors), under openbox or the window
    manager whose command line is given."""

    def __init__(self, window_manager_argv=None, **kw):
        super().__init__(**kw)
        self.window_manager_argv = window_manager_argv or ["openbox", "--sm-disable"]

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="quarlox-xorg-")
        config = DUMMY_CONFIG
        self.number = harness._free_display()
        xorg = subprocess.Popen(["Xorg", f":{self.number}", "-config", config, "-noreset", "-nolisten", "tcp",
                                 "-logfile", os.path.join(self.folder, "xorg.log")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xorg)
        wait_for(lambda: self._answers() or xorg.poll() is not None, timeout=20, what="Xorg")
        if xorg.poll() is not None:
            raise unittest.SkipTest("Xorg with the dummy driver does not start here")
        self.run(["xrandr", "--output", "DUMMY0", "--mode", "1920x1080"], check=True)
        self.run(["xrandr", "--addmode", "DUMMY1", "1920x1080"], check=True)
        self.run(["xrandr", "--output", "DUMMY1", "--mode", "1920x1080", "--right-of", "DUMMY0"], check=True)
        wm = subprocess.Popen(self.window_manager_argv, env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(wm)
        wait_for(lambda: "_NET_SUPPORTING_WM_CHECK" in self.run(["xprop", "-root"]).stdout, timeout=10,
                 what=self.window_manager_argv[0])
        return self

    def stop(self):
        super().stop()
        shutil.rmtree(getattr(self, "folder", ""), ignore_errors=True)
