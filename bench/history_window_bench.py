#!/usr/bin/env python3
"""Figures of the real app's History with many captures, on a 1920x1080 Xvfb
screen with openbox:

  memory     resident memory after start (the history and its read texts
             loaded, no window open) with 1,000, 10,000 and 50,000 captures
  keystroke  with 10,000 and 50,000 captures in the open History window:
             a key pressed in the search field (through the X server, as
             xdotool presses it) until the pixels of the grid change on the
             screen, p50 and p95: "x" and BackSpace by turns after "e"
             (searches the page has kept), and the second of two new
             letters after "e" each time (a search of its own each)

Every capture has a thumbnail and a text record of 200 to 2,400 characters
(about 1.3 KB on average) of mixed-case words, as reading a screen gives.
The peer tool (flameshot) keeps no history, so there is no peer figure.
The histories are made once (about a minute for all three) and kept under
$QUARLOX_BENCH_DATA, by default quarlox-history-bench in the temporary folder.

Usage: bench/history_window_bench.py [--bin PATH] [--baseline PATH] [--cores 0,1] [memory] [keystroke]
(both when none is named). The binary defaults to the one scripts/bench
builds; --baseline times another build's binary in the same run, its app
starts alternating with this one's; --cores runs the app under taskset on
those cores."""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

parser = argparse.ArgumentParser()
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build-bench", "Quarlox.app", "Contents", "bin", "quarlox"))
parser.add_argument("--cores", default=None, help="run the app under taskset -c CORES")
parser.add_argument("--runs", type=int, default=3, help="app starts per history size for the memory figure")
parser.add_argument("--keys", type=int, default=40, help="x and BackSpace keystrokes per round")
parser.add_argument("--rounds", type=int, default=2, help="app starts per build and history size for the keystrokes")
parser.add_argument("--baseline", default=None, help="another build's binary, timed in the same run by turns")
parser.add_argument("figures", nargs="*", default=["memory", "keystroke"])
options = parser.parse_args()
os.environ["QUARLOX_BIN"] = os.path.abspath(options.bin)

import harness  # noqa: E402  (reads QUARLOX_BIN)
from x_probe import Probe, median, rss_mb  # noqa: E402

SIZE = "1920x1080x24"
FIRST_ID = 1_700_000_000_000
# No word of the texts, apps, titles or file names holds an "x" but "Exit",
# which every third capture's text holds: "e" matches every capture and "ex"
# a third of them, so each of the two keys changes the first row of the grid.
APPS = ["Browser", "Terminal", "Mail", "Files", "Editor", "Calendar", "Chat"]
SYLLABLES = ["ba", "co", "de", "fi", "ga", "hu", "ja", "ke", "lo", "ma", "ne", "po", "ra", "si", "tu", "ve", "wo",
             "ye", "zu", "an", "el", "in", "or", "um", "st", "tr", "pl", "gr", "ch", "th"]


def vocabulary(rng):
    words = set()
    while len(words) < 3000:
        words.add("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4))))
    words = sorted(words)
    return words + ["café", "Übersicht", "naïve", "résumé", "Größe"]


def text_of(rng, words, i):
    out, length = [], rng.randint(200, 2400)
    line = []
    size = 0
    while size < length:
        w = rng.choice(words)
        if rng.random() < 0.3:
            w = w.capitalize()
        if rng.random() < 0.05:
            w = str(rng.randint(0, 99999))
        line.append(w)
        size += len(w) + 1
        if len(line) >= rng.randint(4, 12):
            out.append(" ".join(line))
            line = []
    if line:
        out.append(" ".join(line))
    if i % 3 == 0:
        out.append("Exit")
    return "\n".join(out)


def make_history(root, count):
    """A data folder with `count` captures (made once per size and kept in
    `root` for the runs that follow)."""
    home = os.path.join(root, f"history-{count}")
    if os.path.exists(os.path.join(home, "ready")):
        return home
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, "thumbnails"))
    rng = random.Random(count)
    words = vocabulary(rng)
    thumb = os.path.join(root, "thumb.jpg")
    if not os.path.exists(thumb):
        subprocess.run(["convert", "-size", "480x270", "gradient:#3a6ea5-#c8d8e8", "-quality", "82", thumb],
                       check=True)
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump({"animations": False}, f)
    with open(os.path.join(home, "history.jsonl"), "w", encoding="utf-8") as hist, \
            open(os.path.join(home, "text.jsonl"), "w", encoding="utf-8") as texts:
        for i in range(count):
            cid = FIRST_ID + i * 97_000
            path = os.path.join(home, "shots", f"Screenshot {i:06d}.png")
            hist.write(json.dumps({"id": cid, "path": path, "app": APPS[i % len(APPS)],
                                   "title": f"Window number {i}", "width": 1920, "height": 1080},
                                  separators=(",", ":"), ensure_ascii=False) + "\n")
            texts.write(json.dumps({"id": cid, "text": text_of(rng, words, i), "boxes": True},
                                   separators=(",", ":"), ensure_ascii=False) + "\n")
            os.link(thumb, os.path.join(home, "thumbnails", f"{cid}.jpg"))
    open(os.path.join(home, "ready"), "w").close()
    return home


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))]


def load():
    return os.getloadavg()[0]


def start_app(display, home, count, args=()):
    app = harness.App(display, home=home)
    argv = [harness.BIN, *args]
    if options.cores:
        argv = ["taskset", "-c", options.cores, *argv]
    app.spawn(argv, wait_ready=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app.wait_log(rf"^history has {count} captures, 0 need thumbnails$", after=app.started, timeout=120)
    app.wait_log(rf"^text read from {count} captures before$", after=app.started, timeout=120)
    return app


def memory(display, root):
    for count in (1_000, 10_000, 50_000):
        home = make_history(root, count)
        figures = []
        for _ in range(options.runs):
            app = start_app(display, home, count)
            time.sleep(4)  # the texts reach the store on the UI thread after the line
            figures.append(rss_mb(app.proc.pid))
            app.stop()
            app.cleanup()
        print(f"memory: RSS at start with {count:,} captures {median(figures):.0f} MB "
              f"(median of {len(figures)}; {min(figures):.0f}-{max(figures):.0f} MB; load {load():.1f})", flush=True)


def steady(screen, rect, quiet=0.25, bound=5.0):
    """The rectangle's pixels once they have not changed for `quiet` s."""
    end = time.monotonic() + bound
    last, since = screen.grab(rect), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.01)
        now = screen.grab(rect)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def open_window(display, screen, app):
    """Opens the History window; returns the rectangle of the grid's first
    row on the screen."""
    app.run_once(["--history"])
    win = harness.wait_for(lambda: display.run(["xdotool", "search", "--onlyvisible", "--name",
                                                "^Quarlox$"]).stdout.split(), timeout=30,
                           what="the main window")[0]
    geometry = dict(line.split("=", 1) for line in display.run(
        ["xdotool", "getwindowgeometry", "--shell", win]).stdout.split())
    wx, wy, ww = int(geometry["X"]), int(geometry["Y"]), int(geometry["WIDTH"])
    # The grid's first row of cells: below the title and filters bars,
    # inside the grid column's row padding.
    row = (wx + 14, wy + 110, int(round(0.46 * ww)) - 28, 150)
    display.xdotool("mousemove", wx + ww - 20, wy + 300)  # over the picture pane, off the grid
    display.xdotool("windowactivate", "--sync", win)
    steady(screen, row, quiet=1.0, bound=20)
    return row


def timed_keys(screen, rect, keys, timed=lambda i: True):
    """Presses each key once the rectangle is steady; the times from press
    to the rectangle's first change (ms) of the keys `timed` picks by their
    place, and the number of those that changed nothing within 2 s."""
    times, missed = [], 0
    before = steady(screen, rect)
    for i, key in enumerate(keys):
        t0 = screen.keys(key)
        changed = None
        while time.monotonic() - t0 < 2.0:
            if screen.grab(rect) != before:
                changed = time.monotonic()
                break
        if not timed(i):
            pass
        elif changed is None:
            missed += 1
        else:
            times.append((changed - t0) * 1000)
        before = steady(screen, rect)
    return times, missed


def fresh_pairs(home, wanted=12):
    """Pairs of letters that, typed after "e", leave out at least one of the
    three newest captures, so that the second letter changes the grid's
    first row; from the history's own texts."""
    with open(os.path.join(home, "history.jsonl"), encoding="utf-8") as f:
        newest = sorted((json.loads(line) for line in f), key=lambda e: -e["id"])[:3]
    texts = {}
    ids = {e["id"] for e in newest}
    with open(os.path.join(home, "text.jsonl"), encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if record["id"] in ids:
                texts[record["id"]] = record["text"]
    hay = [" ".join([e["app"], e["title"], os.path.basename(e["path"]), texts.get(e["id"], "")]).lower()
           for e in newest]
    pairs = []
    for a in "abdfhijklmnoprstuvwyz":
        for b in "abdfhijklmnoprstuvwyz":
            first, both = "e" + a, "e" + a + b
            # The first letter keeps every one of the three, the second leaves one out.
            if all(first in h for h in hay) and not all(both in h for h in hay) and any(both in h for h in hay):
                pairs.append((a, b))
    random.Random(7).shuffle(pairs)
    if len(pairs) < 9:
        raise SystemExit(f"only {len(pairs)} letter pairs change the first row")
    return pairs[:wanted]


def keystroke_round(display, screen, home, count):
    """One app start: the times of the keys pressed in its History window."""
    app = start_app(display, home, count)
    try:
        time.sleep(2)
        row = open_window(display, screen, app)
        # "e" then "x" and BackSpace by turns: every capture's text holds an
        # "e", a third of them "ex".
        screen.keys("e")  # types into the search field from anywhere on the page
        steady(screen, row, quiet=1.0, bound=20)
        kept = timed_keys(screen, row, ["x" if i % 2 == 0 else "BackSpace" for i in range(options.keys)])
        # Two new letters after "e" each time, taken back after them: more
        # pairs in turn than the page keeps searches for, so that the second
        # letter is a search of its own each time; only it is timed.
        pairs = fresh_pairs(home)
        keys = []
        for i in range(options.keys // 2):
            keys += [*pairs[i % len(pairs)], "BackSpace", "BackSpace"]
        fresh = timed_keys(screen, row, keys, timed=lambda i: i % 4 == 1)
        return kept, fresh
    finally:
        app.stop()
        app.cleanup()


def keystrokes(display, root):
    builds = [("this build", harness.BIN)] + ([("baseline", os.path.abspath(options.baseline))]
                                              if options.baseline else [])
    screen = Probe(display.number)
    try:
        for count in (10_000, 50_000):
            home = make_history(root, count)
            figures = {(label, kind): ([], 0) for label, _ in builds for kind in range(2)}
            for r in range(options.rounds):
                # Rounds alternate the builds, so load that comes and goes falls on both.
                for label, binary in (builds if r % 2 == 0 else builds[::-1]):
                    harness.BIN = binary
                    for kind, (times, missed) in enumerate(keystroke_round(display, screen, home, count)):
                        old = figures[(label, kind)]
                        figures[(label, kind)] = (old[0] + times, old[1] + missed)
            for (label, kind), (times, missed) in figures.items():
                what = "x and BackSpace, kept searches" if kind == 0 else "a search of its own each time"
                print(f"keystroke: {label}, {count:,} captures, {what}: key press to grid changed on screen "
                      f"p50 {percentile(times, 0.5):.1f} ms, p95 {percentile(times, 0.95):.1f} ms, "
                      f"max {max(times):.1f} ms ({len(times)} keys{f', {missed} without a change' if missed else ''}; "
                      f"cores {options.cores or 'all'}; load {load():.1f})", flush=True)
        harness.BIN = builds[0][1]
    finally:
        screen.close()


print("peer: flameshot keeps no history, so these figures have no peer", flush=True)
root = os.environ.get("QUARLOX_BENCH_DATA") or os.path.join(tempfile.gettempdir(), "quarlox-history-bench")
os.makedirs(root, exist_ok=True)
for figure in options.figures:
    screen_ = harness.Display(size=SIZE).start()
    try:
        {"memory": memory, "keystroke": keystrokes}[figure](screen_, root)
    finally:
        screen_.stop()
