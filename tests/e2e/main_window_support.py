"""Helpers for the main window tests: a fixture history of solid-colour
captures with thumbnails, text records and links, and the window's place
on the X display."""

import json
import os
import re
import subprocess

from harness import wait_for

T = 1_765_000_000_000  # milliseconds; captures are one minute apart


class Capture:
    def __init__(self, index, colour, app="Files", title="", link=None, delete=None, text=None, words=None,
                 size=(320, 200)):
        self.id = T + index * 60_000
        self.colour = colour
        self.app = app
        self.title = title
        self.link = link
        self.delete = delete
        self.text = text
        self.words = words or []
        self.size = size
        self.path = None


def write_history(app, captures, settings=None):
    """Writes the capture files, thumbnails, history lines and text records
    before the app starts, and a settings file (so it is not a first run)."""
    shots = os.path.join(app.tmp, "shots")
    os.makedirs(shots, exist_ok=True)
    os.makedirs(app.path("thumbnails"), exist_ok=True)
    os.makedirs(app.path("text"), exist_ok=True)
    with open(app.path("settings.json"), "w", encoding="utf-8") as f:
        json.dump({"theme": "paper", "animations": False, **(settings or {})}, f)
    with open(app.path("history.jsonl"), "w", encoding="utf-8") as hist, \
            open(app.path("text.jsonl"), "w", encoding="utf-8") as texts:
        for c in captures:
            w, h = c.size
            c.path = os.path.join(shots, f"{c.id}.png")
            subprocess.run(["convert", "-size", f"{w}x{h}", f"xc:{c.colour}", c.path], check=True)
            tw, th = min(w, 480), min(h, 300)
            subprocess.run(["convert", "-size", f"{tw}x{th}", f"xc:{c.colour}", "-quality", "95",
                            app.path("thumbnails", f"{c.id}.jpg")], check=True)
            hist.write(json.dumps({"id": c.id, "path": c.path, "app": c.app, "title": c.title, "width": w,
                                   "height": h}, separators=(",", ":")) + "\n")
            if c.link:
                line = {"id": c.id, "url": c.link}
                if c.delete:
                    line["delete"] = c.delete
                hist.write(json.dumps(line, separators=(",", ":")) + "\n")
            if c.text is not None:
                texts.write(json.dumps({"id": c.id, "text": c.text, "boxes": bool(c.words)},
                                       separators=(",", ":")) + "\n")
                if c.words:
                    with open(app.path("text", f"{c.id}.json"), "w", encoding="utf-8") as f:
                        json.dump([[x, y, bw, bh, word] for (word, x, y, bw, bh) in c.words], f)
    os.chmod(app.path("history.jsonl"), 0o600)
    return captures


def main_windows(app):
    """The visible windows of the app's process named "Quarlox" that the window
    manager frames: not a docked tray icon nor a corner card, which carry the
    name too."""
    out = app.display.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid), "--name",
                           "^Quarlox$"]).stdout.split()

    def framed(window):
        info = app.display.run(["xwininfo", "-id", str(window)]).stdout
        # xdotool also matches the class ("Quarlox"), so the drawing window
        # would pass the search: the title must be exactly "Quarlox".
        titled = f'Window id: {hex(window)} "Quarlox"' in info
        return titled and "Override Redirect State: no" in info and geometry(app.display, window)[2] >= 200

    return [int(w) for w in out if framed(int(w))]


def wait_main_window(app, timeout=15):
    return wait_for(lambda: (lambda ws: ws[0] if len(ws) == 1 else None)(main_windows(app)), timeout=timeout,
                    what="one main window")


def geometry(display, window):
    """The client area (x, y, width, height) in root pixels (xwininfo's; xdotool's
    getwindowgeometry counts the frame twice under a reparenting manager)."""
    out = display.run(["xwininfo", "-id", str(window)]).stdout
    value = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def frame_extents(display, window):
    out = display.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"]).stdout
    m = re.search(r"= (\d+), (\d+), (\d+), (\d+)", out)
    return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)


def minimum_size(display, window):
    out = display.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"]).stdout
    m = re.search(r"minimum size: (\d+) by (\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def close_window(display, window):
    """Closes a window as its user would: the window manager's close key, so
    the app gets a close request (xdotool's windowclose destroys the window
    under the app instead)."""
    display.xdotool("windowactivate", "--sync", window)
    display.xdotool("key", "alt+F4")
    display.xdotool("keyup", "alt")


def active_window(display):
    out = display.run(["xdotool", "getactivewindow"]).stdout.strip()
    return int(out) if out.isdigit() else None


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def click_element(app, name, button=1, modifiers=None):
    rect = wait_for(lambda: probe(app, name)[0], what=f"element {name}")
    x, y = centre(rect)
    d = app.display
    d.xdotool("mousemove", x, y)
    if modifiers:
        d.xdotool("keydown", modifiers)
    d.xdotool("click", button)
    if modifiers:
        d.xdotool("keyup", modifiers)
    return rect


def text_of(app, name):
    found = probe(app, name)
    return found[1] if found[0] else None


def wait_text(app, name, text, timeout=10):
    seen = []

    def check():
        seen.append(text_of(app, name))
        return seen[-1] == text

    try:
        return wait_for(check, timeout=timeout, what=f"{name} to read {text!r}")
    except AssertionError:
        raise AssertionError(f"{name} reads {seen[-1]!r}, not {text!r}") from None


def pixel(png, x, y):
    """The colour of one pixel of a picture file as '#RRGGBB'."""
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"], capture_output=True,
                         text=True, check=True).stdout
    m = re.search(r"#([0-9A-Fa-f]{6})", out)
    return "#" + m.group(1).upper()


def shoot(display, folder, name="shot.png"):
    path = os.path.join(folder, name)
    display.run(["import", "-window", "root", path], check=True)
    return path


def probe(app, name, timeout=10):
    """Asks the test build where element `name` is: ((x, y, w, h), text) in
    root pixels, or (None, None) when no visible widget has that id."""
    found = app.probe(name, timeout=timeout)
    return (found[:4], found[4]) if found else (None, None)


def shown_page(app):
    """Which page the main window shows: "History", "Settings", or None."""
    if probe(app, "history-page")[0]:
        return "History"
    if probe(app, "tab-settings")[0]:
        return "Settings"
    return None


def wait_page(app, page, timeout=15):
    return wait_for(lambda: shown_page(app) == page, timeout=timeout, what=f"the main window on {page}")
