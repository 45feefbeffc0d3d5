"""What the benchmarks do on a display through an Xlib connection of their
own, so that no program start stands between an input and the time taken:
keys and buttons sent with XTest, the pointer moved, pixels and rectangles
of the root read; the process figures they all print; and whether the
app's corner cards are on the screen."""

import ctypes
import time

import harness

_xtst = None


class _XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage, as far as the pixel bytes."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int)]


def rss_mb(pid):
    """Resident memory, counted page by page (VmRSS in /proc/PID/status is a
    running count that can lag well behind)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1]) / 1024
    return 0.0


def anon_mb(pid):
    """Anonymous memory (the heaps and the like), counted page by page."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cards_gone(display):
    """No corner card of ours is on the screen."""
    out = display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox (toast|preview)"]).stdout.split()
    return not out


def median(values):
    values = [v for v in values if v is not None]
    return sorted(values)[len(values) // 2] if values else None

def _extend(x11):
    """The calls beyond pixel reads, on the harness's Xlib."""
    global _xtst
    if _xtst is not None:
        return _xtst
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    _xtst = xtst
    return xtst


class Probe(harness._Xlib):
    def __init__(self, number):
        super().__init__(number)
        self.xtst = _extend(self.x11)
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def clipboard_owner(self):
        return self.x11.XGetSelectionOwner(self.dpy, self.x11.XInternAtom(self.dpy, b"CLIPBOARD", 0))

    def wait_owner_change(self, before, since, timeout=10.0):
        """Seconds from `since` until the clipboard's owner is another window
        than `before`; None past the bound."""
        while time.monotonic() - since < timeout:
            if self.clipboard_owner() != before:
                return time.monotonic() - since
        return None

    def pixels(self, points):
        return [self.pixel(x, y) for x, y in points]

    def grab(self, rect):
        """The bytes of a rectangle (x, y, width, height) of the root window."""
        x, y, w, h = rect
        image = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, (1 << 64) - 1, 2)
        if not image:
            raise AssertionError(f"cannot read the screen at {rect}")
        try:
            fields = ctypes.cast(image, ctypes.POINTER(_XImage)).contents
            return ctypes.string_at(fields.data, fields.bytes_per_line * h)
        finally:
            self.x11.XDestroyImage(image)

    def move(self, x, y):
        self.x11.XWarpPointer(self.dpy, 0, self.root, 0, 0, 0, 0, x, y)
        self.x11.XSync(self.dpy, 0)

    def _key(self, name, down):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)

    def keys(self, names):
        """Presses "Control_L+Alt_L+w"-like keys; returns the time the last
        key went down (flushed to the server)."""
        parts = names.split("+")
        for name in parts:
            self._key(name, True)
        self.x11.XFlush(self.dpy)
        at = time.monotonic()
        for name in reversed(parts):
            self._key(name, False)
        self.x11.XFlush(self.dpy)
        return at

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.dpy)
        return time.monotonic()

    def wait_pixels(self, points, before, since, timeout=10.0, back=False, any_point=False):
        """Seconds from `since` until the points' colours differ from
        `before` (at every point, or with `any_point` at one), or with `back`
        are all as `before` again; None past the bound."""
        while time.monotonic() - since < timeout:
            same = [c == w for c, w in zip(self.pixels(points), before)]
            if (all(same) if back else (not all(same) if any_point else not any(same))):
                return time.monotonic() - since
        return None
