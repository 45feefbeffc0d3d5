"""Helpers for the paste queue's tests: a person's key press, captures in
colours of their own, how much of a picture is one colour, where a text is
in a picture, and CopyQ running beside the app with a configuration of its
own."""

import atexit
import ctypes
import os
import re
import struct
import subprocess
import time
import zlib

from harness import end_process, wait_for

# Red, green and blue: a picture of a window tells them apart at a glance.
COLOURS = [(0xE0, 0x20, 0x20), (0x20, 0xB0, 0x30), (0x20, 0x40, 0xE0)]


def pasting(position, total):
    """The log line of the Pasting toast for capture `position`."""
    return rf"^toast Pasting: Ctrl\+V pastes image {position} of {total} \| Click here to stop after this one$"


def press(display):
    """A key press of a person at the keyboard (Shift alone, which types
    nothing): the queue takes only a read after a press or click since the
    capture was offered for a paste."""
    display.xdotool("key", "shift")


def solid_png(path, colour, width=240, height=160):
    """An RGB PNG of one colour."""
    row = b"\0" + bytes(colour) * width
    raw = row * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return path


def coloured_captures(folder, count=3):
    os.makedirs(folder, exist_ok=True)
    return [solid_png(os.path.join(folder, f"capture{i + 1}.png"), COLOURS[i]) for i in range(count)]


def colour_count(picture, colour):
    """How many pixels of the picture file are exactly `colour`."""
    out = subprocess.run(["convert", picture, "-depth", "8", "-format", "%c", "histogram:info:-"],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    want = "#%02X%02X%02X" % colour
    for line in out.splitlines():
        m = re.match(r"\s*(\d+):.*(#[0-9A-Fa-f]{6})", line)
        if m and m.group(2).upper() == want:
            return int(m.group(1))
    return 0


class _Reader:
    """Tesseract through its C interface, loaded once, on one thread (its
    OpenMP runtime reads its thread limit as the library loads; on a loaded
    machine threads of its own spin for minutes)."""

    _api = None

    @classmethod
    def api(cls):
        if cls._api is None:
            before = os.environ.get("OMP_THREAD_LIMIT")
            os.environ["OMP_THREAD_LIMIT"] = "1"
            try:
                t = ctypes.CDLL("libtesseract.so.5")
                lept = ctypes.CDLL("liblept.so.5")
            finally:
                if before is None:
                    del os.environ["OMP_THREAD_LIMIT"]
                else:
                    os.environ["OMP_THREAD_LIMIT"] = before
            t.TessBaseAPICreate.restype = ctypes.c_void_p
            t.TessBaseAPIInit3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
            t.TessBaseAPISetImage2.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
            t.TessBaseAPISetSourceResolution.argtypes = [ctypes.c_void_p, ctypes.c_int]
            t.TessBaseAPIGetTsvText.restype = ctypes.c_void_p
            t.TessBaseAPIGetTsvText.argtypes = [ctypes.c_void_p, ctypes.c_int]
            t.TessDeleteText.argtypes = [ctypes.c_void_p]
            lept.pixRead.restype = ctypes.c_void_p
            lept.pixRead.argtypes = [ctypes.c_char_p]
            lept.pixDestroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
            api = t.TessBaseAPICreate()
            if t.TessBaseAPIInit3(api, None, b"eng") != 0:
                raise AssertionError("tesseract has no English data")
            t.TessBaseAPIEnd.argtypes = [ctypes.c_void_p]
            t.TessBaseAPIDelete.argtypes = [ctypes.c_void_p]
            atexit.register(lambda: (t.TessBaseAPIEnd(api), t.TessBaseAPIDelete(api)))
            cls._api = (t, lept, api)
        return cls._api


def text_lines(picture, scale=3):
    """The lines of text in a picture file: [(text, (x, y, w, h))], the box in
    the picture's pixels. Read at `scale` times the size: menu text of a
    dozen pixels reads poorly as it is."""
    t, lept, api = _Reader.api()
    big = picture + ".big.png"
    subprocess.run(["convert", picture, "-resize", f"{scale * 100}%", "-colorspace", "Gray", big], check=True,
                   timeout=60)
    pix = ctypes.c_void_p(lept.pixRead(big.encode()))
    if not pix:
        raise AssertionError(f"cannot read {big}")
    try:
        t.TessBaseAPISetImage2(api, pix)
        t.TessBaseAPISetSourceResolution(api, 300)
        raw = t.TessBaseAPIGetTsvText(api, 0)
        tsv = ctypes.string_at(raw).decode("utf-8", "replace")
        t.TessDeleteText(raw)
    finally:
        lept.pixDestroy(ctypes.byref(pix))
    # A word's row: level 5, its block, paragraph and line, and its box.
    lines = {}
    for row in tsv.splitlines():
        f = row.split("\t")
        if len(f) < 12 or f[0] != "5" or not f[11].strip():
            continue
        left, top, width, height = (int(v) for v in f[6:10])
        lines.setdefault(tuple(f[1:5]), []).append((f[11], left, top, left + width, top + height))
    out = []
    for words in lines.values():
        x0, y0 = min(w[1] for w in words), min(w[2] for w in words)
        x1, y1 = max(w[3] for w in words), max(w[4] for w in words)
        out.append((" ".join(w[0] for w in words), (x0 // scale, y0 // scale, (x1 - x0) // scale, (y1 - y0) // scale)))
    return out


def own_home(folder):
    """Environment entries that keep a program's settings inside `folder`."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return {"HOME": folder, "XDG_CONFIG_HOME": folder, "XDG_RUNTIME_DIR": folder, "XDG_DATA_HOME": folder,
            "XDG_CACHE_HOME": folder}


class Keyboard:
    """Types as a person at the keyboard does, through one X connection held
    open from the start: a program started for each key press would take X
    client ids of its own, which the server hands out again to the next
    program, where a person's typing takes none."""

    NAMES = {" ": "space", "-": "minus", ".": "period", ">": "greater", "/": "slash", "_": "underscore"}

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
        self.x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(f":{display.number}".encode())
        if not self.dpy:
            raise AssertionError(f"cannot open display :{display.number}")
        self.shift = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(b"Shift_L"))

    def key(self, code, press):
        self.xtst.XTestFakeKeyEvent(self.dpy, code, int(press), 0)
        self.x11.XSync(self.dpy, 0)

    def type(self, text):
        for ch in text:
            sym = self.x11.XStringToKeysym(self.NAMES.get(ch, "Return" if ch == "\n" else ch).encode())
            code = self.x11.XKeysymToKeycode(self.dpy, sym)
            shifted = self.x11.XkbKeycodeToKeysym(self.dpy, code, 0, 0) != sym
            if shifted:
                self.key(self.shift, True)
            self.key(code, True)
            self.key(code, False)
            if shifted:
                self.key(self.shift, False)
            time.sleep(0.01)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class SessionBus:
    """A private D-Bus session bus, so that a KDE program starts none of its own."""

    def __init__(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon gave no address")

    def stop(self):
        end_process(self.daemon)
        self.daemon.stdout.close()


class CopyQ:
    """CopyQ, which keeps a copy of every new clipboard owner, on the test's
    display with a configuration of its own; ended by its own id."""

    def __init__(self, test, display, folder):
        bus = SessionBus()
        test.addCleanup(bus.stop)
        self.env = {**display.env, **own_home(folder), "COPYQ_SETTINGS_PATH": folder,
                    "DBUS_SESSION_BUS_ADDRESS": bus.address}
        self.display = display
        self.proc = subprocess.Popen(["copyq"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(end_process, self.proc)
        self.test = test
        self.wait_watching()

    def says(self, *args):
        r = subprocess.run(["copyq", *args], env=self.env, capture_output=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def wait_watching(self):
        """Until CopyQ keeps what is copied: a text offered by xclip shows up
        first in its list. Copies made before CopyQ watches are missed, so a
        new text is offered each second."""
        for attempt in range(30):
            text = f"copyq is watching {attempt}".encode()
            writer = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=self.display.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.test.addCleanup(end_process, writer)
            writer.stdin.write(text)
            writer.stdin.close()
            try:
                wait_for(lambda: self.says("read", "0") == text, timeout=1, step=0.1)
                return
            except AssertionError:
                continue
        self.test.fail("CopyQ never kept what was copied")
