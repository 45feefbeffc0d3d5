"""The Settings page under a real X display: opening it (in the main window,
or in the test builds' plain page window while the main window is not built),
finding its controls through the element probe and clicking them, and
reading the settings file."""

import ctypes
import json
import os
import re
import time

from harness import wait_for

class _XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int), ("pad", ctypes.c_long * 16)]


def send_key(display, window, keycode, state):
    """A key press and release sent to one window with XSendEvent. A key
    combination another client has grabbed never reaches a window from the
    keyboard (nor from xdotool, which types into the focused window through
    XTEST), so this is how a test hands it to ours."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(f":{display.number}".encode())
    if not dpy:
        raise AssertionError("cannot open the display")
    try:
        for kind, mask in ((2, 1), (3, 2)):  # KeyPress with KeyPressMask, KeyRelease with KeyReleaseMask
            ev = _XKeyEvent(type=kind, send_event=1, display=dpy, window=window, root=x11.XDefaultRootWindow(dpy),
                            time=0, state=state, keycode=keycode, same_screen=1)
            x11.XSendEvent(dpy, window, 1, mask, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class Page:
    """The Settings page of one running app."""

    def __init__(self, app):
        self.app = app
        self.display = app.display
        self.window = None

    def open(self):
        """Waits for the page the start opened; opens the plain page window when
        the main window was only asked for."""
        if any(m.startswith("main window asked for") for m in self.app.messages()):
            self.app.test_command("settings-window", answer=r"^settings window shown$")
        self.window = wait_for(self.visible_window, timeout=15, what="the Quarlox window")
        self.activate()
        if not self.probe("hotkey-button") and self.probe("tab-settings"):
            self.click("tab-settings")
        wait_for(lambda: self.probe("hotkey-button"), timeout=10, what="the page's hotkey button")
        return self

    def change_tab(self):
        """What a tab change does: History and back in the main window, or its
        test command in the plain page window."""
        if self.probe("tab-history"):
            self.click("tab-history")
            self.click("tab-settings")
        else:
            self.app.test_command("settings-window-tab")

    def reopen(self):
        """Opens the page again after its window closed."""
        wait_for(lambda: not self.visible_window(), timeout=10, what="the window closed")
        if any(m.startswith("main window asked for") for m in self.app.messages()):
            self.app.test_command("settings-window")
        else:
            self.app.send("quarlox-show-main-window")
        return self.open()

    def visible_window(self):
        out = self.display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox$"]).stdout.split()
        return int(out[0]) if out else None

    def activate(self):
        self.display.xdotool("windowactivate", "--sync", self.window)
        wait_for(lambda: self.display.xdotool("getactivewindow") == str(self.window), timeout=10,
                 what="the Quarlox window active")

    def probe(self, name):
        return self.app.probe(name)

    def text(self, name):
        hit = self.probe(name)
        return hit[4] if hit else None

    def wait_text(self, name, want, timeout=10):
        got = []

        def check():
            got[:] = [self.text(name)]
            return got[0] == want

        try:
            wait_for(check, timeout=timeout, step=0.1, what=f"{name} showing {want!r}")
        except AssertionError:
            raise AssertionError(f"{name} shows {got[0]!r}, not {want!r}") from None

    def window_box(self):
        """The window's client area in root pixels."""
        out = self.display.run(["xwininfo", "-id", str(self.window)]).stdout

        def field(name):
            return int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))
        return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")

    def scrolled_to(self, name):
        """The element's probe after scrolling the page (mouse wheel) until it
        lies inside the window."""
        for _ in range(40):
            hit = wait_for(lambda: self.probe(name), timeout=10, what=f"{name} shown")
            wx, wy, ww, wh = self.window_box()
            x, y, w, h, _ = hit
            if y >= wy and y + h <= wy + wh:
                return hit
            self.display.xdotool("mousemove", wx + ww // 2, wy + wh // 2)
            self.display.xdotool("click", "--repeat", "3", "5" if y + h > wy + wh else "4")
            time.sleep(0.1)
        raise AssertionError(f"{name} could not be scrolled into the window")

    def click(self, name):
        x, y, w, h, _ = self.scrolled_to(name)
        self.display.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        self.display.xdotool("click", "1")

    def settings(self):
        with open(self.app.path("settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def wait_setting(self, key, want, timeout=10):
        def check():
            try:
                return self.settings().get(key) == want
            except (OSError, ValueError):
                return False
        try:
            wait_for(check, timeout=timeout, what=f"settings.json {key} = {want!r}")
        except AssertionError:
            raise AssertionError(f"settings.json has {key} = {self.settings().get(key)!r}, not {want!r}") from None

    def stamp(self):
        st = os.stat(self.app.path("settings.json"))
        return st.st_ino, st.st_mtime_ns
