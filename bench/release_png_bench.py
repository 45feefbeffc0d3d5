#!/usr/bin/env python3
"""Button release to the PNG on disk, for a 1200x1200 selection of a
UI-like desktop, on a 1920x1440 Xvfb screen with openbox, at a given load
(busy loops beside the app), interleaved with the peer tool's rounds when it
is installed (flameshot, saving on release).

Usage: bench/release_png_bench.py [--bin PATH] [--load N] [--rounds N]
Prints the median and the quartiles of each program."""

import argparse
import glob
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

parser = argparse.ArgumentParser()
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build-bench", "Quarlox.app", "Contents", "bin", "quarlox"))
parser.add_argument("--load", type=int, default=16, help="busy loops running beside the programs")
parser.add_argument("--rounds", type=int, default=15)
options = parser.parse_args()
os.environ["QUARLOX_BIN"] = os.path.abspath(options.bin)

import harness  # noqa: E402  (reads QUARLOX_BIN)
import peer  # noqa: E402
from x_probe import Probe, cards_gone  # noqa: E402

SIZE = "1920x1440x24"
FROM, TO = (300, 100), (1500, 1300)  # 1200x1200


def ui_like(path, width, height, seed=7):
    """Flat panels, lines of small dark marks like text, a few coloured blocks."""
    rnd = random.Random(seed)
    rows = [bytearray(b"\xf4\xf4\xf6" * width) for _ in range(height)]
    for _ in range(40):
        x, y = rnd.randrange(width - 200), rnd.randrange(height - 120)
        w, h = rnd.randrange(60, 400), rnd.randrange(20, 120)
        colour = bytes(rnd.choice([(32, 96, 200), (230, 230, 235), (60, 60, 70), (250, 200, 60)]))
        for yy in range(y, min(height, y + h)):
            rows[yy][x * 3:min(width, x + w) * 3] = colour * (min(width, x + w) - x)
    for line in range(0, height, 18):
        x = rnd.randrange(20, 200)
        while x < width - 40:
            word = rnd.randrange(12, 70)
            for xx in range(x, min(width, x + word)):
                for yy in range(line + 4, min(height, line + 14)):
                    if rnd.random() < 0.35:
                        rows[yy][xx * 3:xx * 3 + 3] = b"\x22\x22\x28"
            x += word + rnd.randrange(6, 14)
    raw = b"".join(b"\0" + bytes(r) for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def drag_and_release(probe):
    """Drags FROM to TO at a hand's pace (the peer misses a press that
    follows the pointer's arrival at once); returns the moment the release
    went out."""
    probe.move(FROM[0] + 10, FROM[1] + 10)
    time.sleep(0.1)
    probe.move(*FROM)
    time.sleep(0.1)
    probe.button(True)
    for i in range(1, 5):
        time.sleep(0.05)
        probe.move(FROM[0] + (TO[0] - FROM[0]) * i // 4, FROM[1] + (TO[1] - FROM[1]) * i // 4)
    time.sleep(0.05)
    return probe.button(False)


def complete_png(path):
    try:
        with open(path, "rb") as f:
            f.seek(-12, os.SEEK_END)
            return f.read(12)[4:8] == b"IEND"
    except OSError:
        return False


def wait_new_png(folder, before, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        for p in glob.glob(os.path.join(folder, "**", "*.png"), recursive=True):
            if p not in before and complete_png(p):
                return time.monotonic(), p
        time.sleep(0.001)
    raise AssertionError(f"no new PNG in {folder}")


def quarlox_round(display, app, pointer, folder):
    before = set(glob.glob(os.path.join(folder, "**", "*.png"), recursive=True))
    at = app.mark()
    display.xdotool("key", "ctrl+alt+w")
    app.wait_log(r"^visible after \d", after=at, timeout=30)
    harness.wait_for(lambda: display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox overlay$"])
                     .stdout.strip(), timeout=10, what="the overlay")
    t0 = drag_and_release(pointer)
    t1, _ = wait_new_png(folder, before)
    app.wait_log(r"^delivered 1200x1200 ", after=at, timeout=30)
    # The next round, ours or the peer's, starts on a desktop without our cards.
    harness.wait_for(lambda: cards_gone(display), timeout=60, step=0.1, what="the cards gone")
    return t1 - t0


def peer_round(daemon, pointer, folder):
    """One `gui` session of the peer, saving on release into an empty folder
    (it names its files by the minute)."""
    for p in glob.glob(os.path.join(folder, "*.png")):
        os.remove(p)
    proc = daemon.command("gui", "--path", folder, "--accept-on-select")
    try:
        harness.wait_for(lambda: daemon.display.run(["xdotool", "search", "--onlyvisible", "--class", peer.NAME])
                         .stdout.strip(), timeout=30, what="the peer's overlay")
        time.sleep(0.5)  # it takes the pointer a moment after it shows
        t0 = drag_and_release(pointer)
        t1, _ = wait_new_png(folder, set(), limit=10)
        return t1 - t0
    finally:
        harness.end_process(proc, timeout=10)


def figures(name, values):
    v = sorted(values)
    q = lambda f: v[min(len(v) - 1, int(len(v) * f))] * 1000
    print(f"{name}: release to PNG on disk, 1200x1200, load {options.load}: median {q(0.5):.0f} ms "
          f"(quartiles {q(0.25):.0f}-{q(0.75):.0f} ms, {len(v)} rounds)")


def main():
    display = harness.Display(SIZE).start()
    bus = peer.session_bus()
    daemon = None
    loops = []
    try:
        picture = os.path.join(tempfile.mkdtemp(prefix="quarlox-bench-"), "desktop.png")
        ui_like(picture, 1920, 1440)
        display.run(["display", "-window", "root", picture], timeout=60)
        app = harness.App(display)
        os.makedirs(app.home, exist_ok=True)
        with open(app.path("settings.json"), "w") as f:
            f.write('{"read_text": false, "animations": false}')
        app.start()
        pointer = Probe(display.number)
        folder = app.path("Screenshots")
        peer_folder = tempfile.mkdtemp(prefix="quarlox-peer-shots-")
        has_peer = peer.installed()
        if has_peer:
            daemon = peer.Daemon(display).start()
        else:
            print("peer: flameshot is not installed, so there is no peer figure")
        loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(options.load)]
        ours, theirs, failed = [], [], 0
        for _ in range(2):  # warm both
            quarlox_round(display, app, pointer, folder)
        for _ in range(options.rounds):
            ours.append(quarlox_round(display, app, pointer, folder))
            if has_peer:
                try:
                    theirs.append(peer_round(daemon, pointer, peer_folder))
                except AssertionError as e:
                    failed += 1
                    print(f"peer: a round saved nothing ({e})")
                    has_peer = failed < 3  # its command line may differ from the one tried here
            time.sleep(0.5)
        figures("quarlox", ours)
        if theirs:
            figures("peer", theirs)
        app.stop()
    finally:
        for p in loops:
            p.kill()
            p.wait()
        if daemon:
            daemon.stop()
        display.stop()
        peer.end_bus(bus)


main()
