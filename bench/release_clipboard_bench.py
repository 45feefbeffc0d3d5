#!/usr/bin/env python3
"""The button release to the clipboard taken, and the paste that follows, on
1920x1080, 3840x2160 and 7680x4320 Xvfb screens with openbox, for a whole
screen (a click on the bare desktop) and a 1200x1200 drag (cut to the screen at 1080p), every capture of
each start timed, with an older build of the app measured in the same run,
its rounds taken in turn with ours.

  release to owned  from the release (flushed to the server) to the XFixes
                    selection-owner event for CLIPBOARD on the benchmark's own
                    connection: the owner window is reused, so its id never
                    changes and only the event tells that it was taken again
  early paste       an image/png read started at that event, to its last byte
                    (it waits for the picture while it is still being made)
  paste             the same read once the capture is delivered (the middle of
                    three), beside the transfer floor: xclip serving the same
                    bytes (the middle of three)

Usage: bench/release_clipboard_bench.py [--bin PATH] [--baseline PATH] [--rounds N]
       [--sizes 1080p,4k,8k] [--cpus 0,1]
--cpus runs the apps (not the benchmark) on those CPUs only (taskset).
Prints one line per program, size and selection: medians and the worst."""

import argparse
import ctypes
import json
import os
import select
import subprocess
import sys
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
options = parser.parse_args()
os.environ["QUARLOX_BIN"] = os.path.abspath(options.bin)

import harness  # noqa: E402
from x_probe import Probe  # noqa: E402

SIZES = {"1080p": (1920, 1080), "4k": (3840, 2160), "8k": (7680, 4320)}
BACKGROUND = 0x6a8caf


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
    """Seconds an image/png read of the clipboard takes, and its bytes."""
    t0 = time.monotonic()
    out = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], env=display.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
    return time.monotonic() - t0, out


def floor(display, data):
    """The transfer floor: the same read of the same bytes served by xclip."""
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-i", "-quiet"],
                             env=display.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    owner.stdin.write(data)
    owner.stdin.close()
    harness.wait_for(lambda: read_png(display)[1] == data, timeout=20, step=0.05, what="xclip owning the bytes")
    spent = sorted(read_png(display)[0] for _ in range(3))[1]
    owner.kill()
    owner.wait()
    return spent


def one_start(binary, display, probe, events, width, height, cpus):
    """One start of a build and its captures; {kind: [(owned, early, paste, floor)]}."""
    app = harness.App(display)
    os.makedirs(app.home, exist_ok=True)
    with open(app.path("settings.json"), "w") as f:
        json.dump({"read_text": False}, f)
    app.spawn((["taskset", "-c", cpus] if cpus else []) + [binary], False, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE)
    app.wait_log(r"^ready, hotkey ", timeout=60)
    try:
        app.wait_log(r"^warmed up in ", timeout=20)
    except AssertionError:
        pass
    time.sleep(1)
    results = {"screen": [], "drag": []}
    delivered = 0
    for n in range(2 * options.captures):
        kind = "screen" if n % 2 == 0 else "drag"
        at = (width // 2, height // 2) if kind == "screen" else (100, 100)
        probe.move(*at)
        mark = app.mark()
        probe.keys("Control_L+Alt_L+w")
        app.wait_log(r"^visible after \d", after=mark, timeout=20)
        time.sleep(0.3)
        if kind == "screen":
            probe.button(True)
            time.sleep(0.05)
        else:
            probe.button(True)
            for i in range(1, 9):
                probe.move(100 + 1200 * i // 8, 100 + 1200 * i // 8)
                time.sleep(0.01)
        events.drain()
        released = probe.button(False)
        got = events.wait()
        owned = got - released if got else None
        early = None
        if got:
            read_png(display)
            early = time.monotonic() - released
        delivered += 1
        app.wait_log(r"^delivered ", count=delivered, timeout=60)
        reads = [read_png(display) for _ in range(3)]
        paste, data = sorted(t for t, _ in reads)[1], reads[0][1]
        results[kind].append((owned, early, paste, floor(display, data) if n < 2 else None))
        time.sleep(0.5)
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
    for size in options.sizes.split(","):
        width, height = SIZES[size]
        display = harness.Display(size=f"{width}x{height}x24").start()
        try:
            display.run(["xsetroot", "-solid", f"#{BACKGROUND:06x}"], check=True)
            probe = Probe(display.number)
            events = OwnerEvents(display.number)
            figures = {name: {"screen": [], "drag": []} for name, _ in programs}
            for r in range(options.rounds):
                for name, binary in programs[r % len(programs):] + programs[:r % len(programs)]:
                    for kind, rows in one_start(binary, display, probe, events, width, height,
                                                options.cpus).items():
                        figures[name][kind] += rows
            events.close()
            probe.close()
        finally:
            display.stop()
        load = os.getloadavg()[0]
        for name, _ in programs:
            for kind, rows in figures[name].items():
                owned = [r[0] for r in rows]
                print(f"release clipboard {size} {kind} {name} {where}: release to owned median "
                      f"{ms(median(owned))}, worst {ms(max((o for o in owned if o is not None), default=None))} "
                      f"({len(rows)} captures); release to early paste's last byte {ms(median(r[1] for r in rows))}; "
                      f"paste once delivered {ms(median(r[2] for r in rows))}, transfer floor "
                      f"{ms(median(r[3] for r in rows))}; load {load:.1f}", flush=True)


main()
