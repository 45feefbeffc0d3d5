"""The tray host (trayer) on the virtual display, and finding, clicking and
choosing from the app's tray icon docked in it."""

import os
import re
import subprocess
import time

from harness import end_process, wait_for

# The menu's entries, in their order (the separator is skipped by the keys).
ENTRIES = ["History", "Settings", "Check for updates", "Quit Quarlox"]

_LINE = re.compile(r"^(\s*)(0x[0-9a-f]+) (?:\"([^\"]*)\"|\(has no name\)): (\(.*?\))\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)")


def start_tray_host(display):
    """Starts trayer at the top right; returns its process."""
    p = display.start_process(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                               "--width", "120", "--height", "24", "--SetDockType", "true"])
    wait_for(lambda: _panel_lines(display) is not None, timeout=10, what="the tray host")
    return p


def stop_tray_host(display, proc):
    end_process(proc, timeout=5)
    if proc in display.procs:
        display.procs.remove(proc)


def _tree(display):
    return display.run(["xwininfo", "-root", "-tree"]).stdout.split("\n")


def _panel_lines(display):
    """The tree lines under trayer's panel window, or None without one."""
    lines = _tree(display)
    for i, line in enumerate(lines):
        m = _LINE.match(line)
        if m and m.group(4) == '("panel" "trayer")':
            depth = len(m.group(1))
            out = []
            for rest in lines[i + 1:]:
                r = _LINE.match(rest)
                if r and len(r.group(1)) <= depth:
                    break
                if r:
                    out.append(r)
            return out
    return None


def tray_icon(display, name="quarlox"):
    """(window, x, y, width, height) of the app's icon docked in the tray host, or None;
    `name` is looked for in the icon window's class."""
    for m in _panel_lines(display) or []:
        if name in m.group(4).lower():
            return int(m.group(2), 16), int(m.group(7)), int(m.group(8)), int(m.group(5)), int(m.group(6))
    return None


def wait_icon(display, timeout=15):
    return wait_for(lambda: tray_icon(display), timeout=timeout, what="the tray icon")


def click_icon(display, button=1):
    _, x, y, w, h = wait_icon(display)
    display.xdotool("mousemove", x + w // 2, y + h // 2)
    display.xdotool("click", button)


def menu_open(display):
    for line in _tree(display):
        m = _LINE.match(line)
        # The corner cards are top-level windows of the app as well; not menus.
        if m and m.group(3) in ("Quarlox toast", "Quarlox preview"):
            continue
        if m and len(m.group(1)) == 5 and "quarlox" in m.group(4).lower():
            w, h = int(m.group(5)), int(m.group(6))
            if 60 <= w <= 400 and 40 <= h <= 200:
                wid = m.group(2)
                state = display.run(["xwininfo", "-id", wid]).stdout
                if "IsViewable" in state:
                    return wid
    return None


def choose(display, entry):
    """Opens the icon's menu with a right click and chooses an entry by the keys."""
    # A press that comes while Qt still winds down the last menu is dropped:
    # a right click raises no action, so it is safe to click again.
    for attempt in range(5):
        click_icon(display, 3)
        try:
            wait_for(lambda: menu_open(display), timeout=3, what="the tray menu")
            break
        except AssertionError:
            if attempt == 4:
                raise
    time.sleep(0.2)  # the menu takes the keyboard once it is shown
    display.xdotool("key", *(["Down"] * (ENTRIES.index(entry) + 1)), "Return")
    wait_for(lambda: not menu_open(display), timeout=10, what="the tray menu to close")


def icon_colours(display):
    """How many pixels of each colour ("#RRGGBB") the docked icon shows."""
    wid = wait_icon(display)[0]
    out = display.run(["sh", "-c", f"import -window {wid} png:- | convert png:- txt:-"]).stdout
    counts = {}
    for line in out.splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 3:
            counts[parts[2]] = counts.get(parts[2], 0) + 1
    return counts


def dark_box(display):
    """(left, top, right, bottom) margins between the docked icon window's
    edges and its dark (emblem) pixels, and the window's size."""
    wid = wait_icon(display)[0]
    out = display.run(["sh", "-c", f"import -window {wid} png:- | convert png:- txt:-"]).stdout
    lines = out.splitlines()
    size = re.match(r"# ImageMagick pixel enumeration: (\d+),(\d+),", lines[0])
    width, height = int(size.group(1)), int(size.group(2))
    xs, ys = [], []
    for line in lines[1:]:
        m = re.match(r"(\d+),(\d+): \((\d+)", line)
        if m and int(m.group(3)) < 120:
            xs.append(int(m.group(1)))
            ys.append(int(m.group(2)))
    if not xs:
        return None
    return (min(xs), min(ys), width - 1 - max(xs), height - 1 - max(ys)), (width, height)


def contrast(a, b):
    """The contrast ratio of two "#RRGGBB" colours (relative luminance, sRGB)."""
    def luminance(colour):
        def linear(c):
            c /= 255
            return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
        r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
        return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def picture_colours(path, x, y, w, h):
    """The colours ("#RRGGBB") of a rectangle of a picture, row by row."""
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, timeout=30).stdout.splitlines()[1:]
    rows = [[None] * w for _ in range(h)]
    for line in out:
        m = re.match(r"(\d+),(\d+):.*?(#[0-9A-Fa-f]{6})", line)
        if m:
            rows[int(m.group(2))][int(m.group(1))] = m.group(3).upper()
    return rows


def emblem_on_panel(rows):
    """How the emblem stands out on the panel in a picture of the panel: the
    panel's colour (the commonest), and the contrast against it that at
    least a fifth of the emblem's pixels reach (its fill, or the ring round
    it, whose shades the host's scaling varies) with the commonest colour
    among those; the emblem is every pixel that is neither the panel's
    colour nor one that fills a whole row (the panel's edge lines). None
    when no emblem is seen."""
    counts = {}
    for row in rows:
        for c in row:
            counts[c] = counts.get(c, 0) + 1
    panel = max(counts, key=counts.get)
    edges = {row[0] for row in rows if len(set(row)) == 1}
    emblem = [c for row in rows for c in row if c != panel and c not in edges and c is not None]
    if len(emblem) < 30:
        return None
    scored = sorted(emblem, key=lambda c: contrast(c, panel))
    best = scored[len(scored) - max(1, len(scored) // 5):]
    colour = max(set(best), key=best.count)
    return {"panel": panel, "emblem": colour, "contrast": round(contrast(best[0], panel), 2), "pixels": len(emblem)}


def slot_colours(display, folder, name):
    """The panel's colour and the emblem's in a picture of the real screen:
    the icon's slot cut from it, its corner pixel being the panel's and the
    commonest other colour the emblem's."""
    window = None
    for line in display.run(["xwininfo", "-root", "-tree"]).stdout.split("\n"):
        m = re.match(r"\s*(0x[0-9a-f]+) .*\(\"quarlox\" \"Quarlox\"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
        if m and int(m.group(2)) <= 64 and int(m.group(3)) <= 64 and line.startswith("        "):
            window = tuple(int(v) for v in m.groups()[1:])
    if window is None:
        return None
    w, h, x, y = window
    shot = os.path.join(folder, f"{name}.png")
    display.run(["import", "-window", "root", shot])
    out = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, timeout=30).stdout.splitlines()[1:]
    pixels = [line.split()[2] for line in out if len(line.split()) >= 3]
    panel = pixels[0]
    others = {}
    for p in pixels:
        if p != panel:
            others[p] = others.get(p, 0) + 1
    if not others:
        return None
    return panel, max(others, key=others.get)
