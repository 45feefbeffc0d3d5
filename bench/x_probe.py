"""What the benchmarks do on a display through an Xlib connection of their
own, so that no program start stands between an input and the time taken:
keys and buttons sent with XTest, the pointer moved, pixels and rectangles
of the root read; the process figures they all print; and whether the
app's corner cards are on the screen."""

import ctypes
import os
import subprocess
import sys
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


class _XFixesSelectionNotify(ctypes.Structure):
    """XFixes' selection-owner event, as Xlib hands it over."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("subtype", ctypes.c_int),
                ("owner", ctypes.c_ulong), ("selection", ctypes.c_ulong), ("timestamp", ctypes.c_ulong),
                ("selection_timestamp", ctypes.c_ulong)]


class OwnerWatch(harness._Xlib):
    """Every change of the clipboard's owner, as XFixes reports it on a
    connection of its own. An owner that takes the selection again with the
    same window is reported too, where XGetSelectionOwner shows no change.

        watch = OwnerWatch(display.number)
        watch.mark()
        released = probe.button(False)
        seconds = watch.wait_owned(released)
    """

    SET_OWNER_MASK = 1  # XFixesSetSelectionOwnerNotifyMask

    def __init__(self, number, selection=b"CLIPBOARD"):
        super().__init__(number)
        _extend(self.x11)
        self.x11.XPending.argtypes = [ctypes.c_void_p]
        self.x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        xfixes = ctypes.CDLL("libXfixes.so.3")
        xfixes.XFixesQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                ctypes.POINTER(ctypes.c_int)]
        xfixes.XFixesQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int)]
        xfixes.XFixesSelectSelectionInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        base, error = ctypes.c_int(), ctypes.c_int()
        if not xfixes.XFixesQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(error)):
            raise AssertionError("the X server has no XFixes")
        major, minor = ctypes.c_int(5), ctypes.c_int(0)
        xfixes.XFixesQueryVersion(self.dpy, ctypes.byref(major), ctypes.byref(minor))
        self.event_type = base.value  # XFixesSelectionNotify is the extension's first event
        self.selection = self.x11.XInternAtom(self.dpy, selection, 0)
        root = self.x11.XDefaultRootWindow(self.dpy)
        xfixes.XFixesSelectSelectionInput(self.dpy, root, self.selection, self.SET_OWNER_MASK)
        self.x11.XSync(self.dpy, 0)
        self._event = ctypes.create_string_buffer(192)  # sizeof(XEvent)
        self._fd = self.x11.XConnectionNumber(self.dpy)

    def _next(self, timeout):
        """The owner of the next owner change within `timeout` seconds, with
        the time it was read; None past the bound."""
        import select
        end = time.monotonic() + timeout
        while True:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, self._event)
                at = time.monotonic()
                event = _XFixesSelectionNotify.from_buffer(self._event)
                if event.type == self.event_type and event.selection == self.selection:
                    return event.owner, at
            left = end - time.monotonic()
            if left <= 0:
                return None
            select.select([self._fd], [], [], min(left, 0.05))

    def mark(self):
        """Forgets the changes so far: a wait after this sees only later ones."""
        self.x11.XSync(self.dpy, 0)
        while self._next(0) is not None:
            pass

    def wait_owned(self, since, timeout=10.0):
        """Seconds from `since` until the next owner change after mark() (by
        any window but none); None past the bound."""
        end = since + timeout
        while True:
            got = self._next(max(0.0, end - time.monotonic()))
            if got is None:
                return None
            owner, at = got
            if owner:
                return at - since


class _SetWindowAttributes(ctypes.Structure):
    """Xlib's XSetWindowAttributes."""
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


CLOCK_SIZE = 8


def _clock_ms():
    """The clock the clock window paints, shared by every process of the machine."""
    return time.monotonic_ns() // 1_000_000


class ClockWindow:
    """A small window of a process of its own, above the desktop, that
    repaints itself every millisecond in a colour that is the time of the
    paint (milliseconds of the monotonic clock, the low 24 bits). A frozen
    picture of the screen shows an old colour; the live screen shows one
    painted after a moment, so the screen is live again once the window's
    pixel reads as a time at or after that moment."""

    def __init__(self, display, x, y):
        self.x, self.y = x + CLOCK_SIZE // 2, y + CLOCK_SIZE // 2
        env = {**display.env, "PYTHONPATH": os.pathsep.join(sys.path)}
        self.proc = display.start_process([sys.executable, os.path.abspath(__file__), "clock", str(display.number),
                                           str(x), str(y)], env=env)

    def painted_since(self, probe, since):
        """Whether the window's pixel on the screen was painted at or after
        the monotonic time `since`, within the last minute."""
        now = _clock_ms()
        age = (now - probe.pixel(self.x, self.y)) & 0xFFFFFF
        return age <= now - int(since * 1000) and age < 60_000

    def wait_live(self, probe, since, timeout=10.0):
        """Seconds from `since` until the screen shows the window painted
        after `since`; None past the bound."""
        harness.wait_for(lambda: probe.pixel(self.x, self.y) != 0, timeout=10, step=0.01, what="the clock window")
        while time.monotonic() - since < timeout:
            if self.painted_since(probe, since):
                return time.monotonic() - since
        return None


def _run_clock(number, x, y):
    """The clock window's process: paints until it is ended."""
    x11 = harness._Xlib(number)
    lib, dpy = x11.x11, x11.dpy
    _extend(lib)
    lib.XCreateSimpleWindow.restype = ctypes.c_ulong
    lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    lib.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                            ctypes.POINTER(_SetWindowAttributes)]
    lib.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    lib.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    root = lib.XDefaultRootWindow(dpy)
    window = lib.XCreateSimpleWindow(dpy, root, x, y, CLOCK_SIZE, CLOCK_SIZE, 0, 0, 0)
    attributes = _SetWindowAttributes(override_redirect=1)
    override_redirect = 1 << 9  # CWOverrideRedirect: no frame, no placement by the window manager
    lib.XChangeWindowAttributes(dpy, window, override_redirect, ctypes.byref(attributes))
    lib.XMapRaised(dpy, window)
    while True:
        lib.XSetWindowBackground(dpy, window, _clock_ms() & 0xFFFFFF)
        lib.XClearWindow(dpy, window)
        lib.XFlush(dpy)
        time.sleep(0.0005)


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


if __name__ == "__main__" and sys.argv[1:2] == ["clock"]:
    _run_clock(*map(int, sys.argv[2:5]))
