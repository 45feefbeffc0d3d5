#!/usr/bin/env python3
"""The button release to the clipboard taken, and the pastes that follow, on
1920x1080, 3840x2160 and 7680x4320 Xvfb screens with openbox showing a busy
desktop picture (bench/busy_desktop.py: text, gradients, a photo), for a
whole screen (a click on the bare desktop) and a 1200x1200 drag (cut to the
screen at 1080p), every capture of each start timed, the first capture after
start apart from the later ones, with an older build of the app measured in
the same run, its rounds taken in turn with ours.

  release to owned  from the release (flushed to the server) to the XFixes
                    selection-owner event for CLIPBOARD on the benchmark's own
                    connection: the owner window is reused, so its id never
                    changes and only the event tells that it was taken again
  first paste       an image/png read (xclip -o) started at that event, to
                    its last byte: it gets the picture while it is still
                    being made
  paste             the same read once the capture is delivered (the middle of
                    three)
  floor             the same read of the same bytes served by `xclip -i`
                    (the middle of three), in the same start

Every paste timed is checked: its bytes must pass `pngcheck` and decode to
exactly the screen's pixels of the selection, opaque; a refused, cut or wrong
paste is counted as a failure, never as a time.

Usage: bench/release_clipboard_bench.py [--bin PATH] [--baseline PATH] [--rounds N]
       [--sizes 1080p,4k,8k] [--cpus 0,1] [--load N]
--cpus runs the apps (not the benchmark) on those CPUs only (taskset); --load
runs N busy loops beside them. Prints one line per program, size, selection
and capture (first after start, later): medians and the worst."""

import argparse
import ctypes
import hashlib
import json
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

parser = argparse.ArgumentParser()
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build-bench", "Quarlox.app", "Contents", "bin", "quarlox"))
parser.add_argument("--baseline", default=None, help="an older build measured beside this one")
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--captures", type=int, default=4, help="captures of each kind per start")
parser.add_argument("--sizes", default="1080p,4k,8k")
parser.add_argument("--cpus", default=None)
parser.add_argument("--load", type=int, default=0, help="busy loops running beside the apps")
parser.add_argument("--verbose", action="store_true", help="a line per capture, and the app's timings")
options = parser.parse_args()
os.environ["QUARLOX_BIN"] = os.path.abspath(options.bin)

import busy_desktop  # noqa: E402
import harness  # noqa: E402
from x_probe import Probe  # noqa: E402

SIZES = {"1080p": (1920, 1080), "4k": (3840, 2160), "8k": (7680, 4320)}
DRAG = (100, 100, 1200, 1200)  # where the drag starts, and its size


class OwnerEvents:
    """XFixes selection-owner events for CLIPBOARD on a connection of its own."""

    def __init__(self, number):
        x11 = ctypes.CDLL("libX11.so.6")
        xfixes = ctypes.CDLL("libXfixes.so.3")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xfixes.XFixesQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                ctypes.POINTER(ctypes.c_int)]
        xfixes.XFixesSelectSelectionInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(f":{number}".encode())
        if not self.dpy:
            raise AssertionError("cannot open the display")
        base, error = ctypes.c_int(), ctypes.c_int()
        if not xfixes.XFixesQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(error)):
            raise AssertionError("the server has no XFixes")
        self.notify = base.value  # XFixesSelectionNotify is the extension's first event
        clipboard = x11.XInternAtom(self.dpy, b"CLIPBOARD", 0)
        xfixes.XFixesSelectSelectionInput(self.dpy, x11.XDefaultRootWindow(self.dpy), clipboard, 1)  # set-owner
        x11.XFlush(self.dpy)
        self.fd = x11.XConnectionNumber(self.dpy)
        self.event = ctypes.create_string_buffer(192)  # an XEvent

    def drain(self):
        while self.x11.XPending(self.dpy):
            self.x11.XNextEvent(self.dpy, self.event)

    def wait(self, timeout=10.0):
        """The monotonic time the next owner event came in; None past the bound."""
        end = time.monotonic() + timeout
        while True:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, self.event)
                if ctypes.c_int.from_buffer(self.event).value == self.notify:
                    return time.monotonic()
            left = end - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def read_png(display):
    """Seconds an image/png read of the clipboard takes to its last byte, and the bytes."""
    t0 = time.monotonic()
    out = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], env=display.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout
    return time.monotonic() - t0, out


def passes_pngcheck(data):
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(data)
        f.flush()
        return subprocess.run(["pngcheck", "-q", f.name], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0


class Checker:
    """Whether a paste is a PNG that pngcheck passes and holds exactly the
    screen's pixels of a rectangle; each distinct PNG is checked once."""

    def __init__(self, screen, width):
        self.screen, self.width, self.seen = screen, width, {}

    def exact(self, data, rect):
        key = (hashlib.sha256(data).digest(), rect)
        if key not in self.seen:
            self.seen[key] = bool(data) and passes_pngcheck(data) and busy_desktop.matches(
                data, self.screen, self.width, rect)
        return self.seen[key]


def floor(display, data):
    """The transfer floor: the same read of the same bytes served by xclip."""
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", "-quiet"],
                             env=display.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    owner.stdin.write(data)
    owner.stdin.close()
    harness.wait_for(lambda: read_png(display)[1] == data, timeout=30, step=0.05, what="xclip owning the bytes")
    reads = [read_png(display) for _ in range(3)]
    owner.kill()
    owner.wait()
    if any(got != data for _, got in reads):
        raise AssertionError("xclip served other bytes than it was given")
    return sorted(t for t, _ in reads)[1]


def one_start(binary, display, probe, events, width, height, cpus, checker):
    """One start of a build and its captures: {(kind, "first" or "later"): [row]},
    each row a dict of owned, early, early_ok, paste, paste_ok, floor."""
    app = harness.App(display)
    os.makedirs(app.home, exist_ok=True)
    with open(app.path("settings.json"), "w") as f:
        json.dump({"read_text": False}, f)
    app.spawn((["taskset", "-c", cpus] if cpus else []) + [binary], False, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE)
    app.wait_log(r"^ready, hotkey ", timeout=60)
    try:
        app.wait_log(r"^warmed up in ", timeout=30)
    except AssertionError:
        pass
    time.sleep(1)
    results = {}
    delivered = 0
    floors = {}
    # The pointer stops at the screen's last pixel.
    drag_w, drag_h = min(DRAG[2], width - 1 - DRAG[0]), min(DRAG[3], height - 1 - DRAG[1])
    for n in range(2 * options.captures):
        kind = "screen" if n % 2 == 0 else "drag"
        rect = (0, 0, width, height) if kind == "screen" else (DRAG[0], DRAG[1], drag_w, drag_h)
        at = (width // 2, height // 2) if kind == "screen" else DRAG[:2]
        probe.move(*at)
        mark = app.mark()
        probe.keys("Control_L+Alt_L+w")
        app.wait_log(r"^visible after \d", after=mark, timeout=30)
        time.sleep(0.3)
        if kind == "screen":
            probe.button(True)
            time.sleep(0.05)
        else:
            probe.button(True)
            for i in range(1, 9):
                probe.move(DRAG[0] + DRAG[2] * i // 8, DRAG[1] + DRAG[3] * i // 8)
                time.sleep(0.01)
        events.drain()
        released = probe.button(False)
        got = events.wait(timeout=30)
        row = {"owned": got - released if got else None, "early": None, "early_ok": False}
        if got:
            spent, data = read_png(display)
            last_byte = time.monotonic()
            row["early_ok"] = checker.exact(data, rect)
            row["early"] = last_byte - got if row["early_ok"] else None
        delivered += 1
        app.wait_log(r"^delivered ", count=delivered, timeout=120)
        reads = [read_png(display) for _ in range(3)]
        row["paste_ok"] = all(checker.exact(data, rect) for _, data in reads)
        if options.verbose:
            print(f"  {kind} {n}: owned {ms(row['owned'])}, first paste {ms(row['early'])} "
                  f"({'exact' if row['early_ok'] else 'NOT EXACT'}), later {'exact' if row['paste_ok'] else 'NOT EXACT'}"
                  f", {len(reads[0][1])} bytes", flush=True)
        row["paste"] = sorted(t for t, _ in reads)[1] if row["paste_ok"] else None
        if kind not in floors and row["paste_ok"]:
            floors[kind] = floor(display, reads[0][1])
        row["floor"] = floors.get(kind)
        results.setdefault((kind, "first" if n < 2 else "later"), []).append(row)
        time.sleep(0.5)
    if options.verbose:
        print("\n".join(f"  log {t}: {m}" for t, m in app._entries()), flush=True)
    app.stop()
    return results


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def ms(v):
    return "-" if v is None else f"{v * 1000:.1f} ms"


def main():
    programs = [("this build", os.path.abspath(options.bin))]
    if options.baseline:
        programs.append(("baseline", os.path.abspath(options.baseline)))
    where = f"on CPUs {options.cpus}" if options.cpus else f"on {os.cpu_count()} CPUs"
    if options.load:
        where += f" beside {options.load} busy loops"
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(options.load)]
    try:
        for size in options.sizes.split(","):
            measure(size, programs, where)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def measure(size, programs, where):
    width, height = SIZES[size]
    display = harness.Display(size=f"{width}x{height}x24").start()
    loads = []
    try:
        busy_desktop.show(display, busy_desktop.picture(width, height))
        checker = Checker(busy_desktop.screen_rgb(display, width, height), width)
        probe = Probe(display.number)
        events = OwnerEvents(display.number)
        figures = {name: {} for name, _ in programs}
        for r in range(options.rounds):
            for name, binary in programs[r % len(programs):] + programs[:r % len(programs)]:
                loads.append(os.getloadavg()[0])
                for key, rows in one_start(binary, display, probe, events, width, height, options.cpus,
                                           checker).items():
                    figures[name].setdefault(key, []).extend(rows)
        events.close()
        probe.close()
    finally:
        display.stop()
    load = f"load {min(loads):.1f}-{max(loads):.1f}" if loads else "load -"
    for name, _ in programs:
        for (kind, which), rows in sorted(figures[name].items()):
            owned = [r["owned"] for r in rows]
            early = [r["early"] for r in rows]
            failed = sum(1 for r in rows if not r["early_ok"]) + sum(1 for r in rows if not r["paste_ok"])
            fl = median(r["floor"] for r in rows)
            e = median(early)
            ratio = f"{e / fl:.2f}x the floor" if e is not None and fl else "-"
            print(f"release clipboard {size} {kind} {which} capture {name} {where}: release to owned median "
                  f"{ms(median(owned))}, worst {ms(max((o for o in owned if o is not None), default=None))}; "
                  f"first paste (started at the owner change) to its last byte median {ms(e)}, worst "
                  f"{ms(max((v for v in early if v is not None), default=None))} ({ratio}); paste once delivered "
                  f"{ms(median(r['paste'] for r in rows))}; xclip -i floor {ms(fl)}; "
                  f"{len(rows)} captures, {failed} pastes refused or not exact; {load}", flush=True)


main()
