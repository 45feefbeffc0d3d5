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

Every capture has a thumbnail of its own (a distinct busy 480x270 JPEG:
wallpaper photo or gradient, windows of small text, pictures with grain,
icons; made by the bench build's history_thumbnails, one process per CPU),
a file (a hard link to one of 32 distinct 1920x1080 PNGs) and a text record of 200 to 2,400 characters (about 1.3 KB on average) of
mixed-case words, as reading a screen gives. Each keystroke figure is given
twice: to the first change of the grid's first row, and to its last change
(the row's thumbnails all in). The peer tool (flameshot) keeps no history;
the floor beside the keystrokes is the same keys typed into xterm (running
cat) on the same screen in the same run, press to the echo on screen.
The thumbnails and histories are made once (a few minutes for all) and
kept under $QUARLOX_BENCH_DATA, by default quarlox-history-bench in the
temporary folder.

Usage: bench/history_window_bench.py [--bin PATH] [--baseline PATH] [--cores 0,1] [--sizes 10000,50000]
       [--thumbnailer PATH] [memory] [keystroke]
(both when none is named). The binary defaults to the one scripts/bench
builds; --baseline times another build's binary in the same run, its app
starts alternating with this one's; --cores runs the app under taskset on
those cores."""

import argparse
import json
import os
import random
import shutil
import signal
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
parser.add_argument("--thumbnailer", default=os.path.join(HERE, "..", "build-bench", "bench", "history_thumbnails"),
                    help="the program that writes the distinct thumbnails")
parser.add_argument("--profile", default=None, help="a folder: perf records the app's keystroke rounds there")
parser.add_argument("--sizes", default="10000,50000", help="history sizes for the keystrokes")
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


def thumbnails(root, count):
    """The folder of distinct thumbnails 0.jpg ... (count-1).jpg, the missing
    ones written by one process per CPU."""
    folder = os.path.join(root, "thumbnails")
    os.makedirs(folder, exist_ok=True)
    if all(os.path.exists(os.path.join(folder, f"{n}.jpg")) for n in (0, count // 2, count - 1)):
        return folder
    if not os.access(options.thumbnailer, os.X_OK):
        raise SystemExit(f"{options.thumbnailer} is missing: build the bench build (scripts/bench)")
    jobs = os.cpu_count() or 4
    share = (count + jobs - 1) // jobs
    procs = [subprocess.Popen([options.thumbnailer, folder, str(first), str(min(share, count - first))])
             for first in range(0, count, share)]
    if any(p.wait() != 0 for p in procs):
        raise SystemExit("writing the thumbnails failed")
    return folder


SCREENS = 32


def screens(root, pictures):
    """The folder of SCREENS distinct 1920x1080 PNG captures (thumbnails
    scaled up), which the captures' files are hard links to: the page then
    finds every capture's file, as in a real history, and the pane decodes
    it off the UI thread."""
    folder = os.path.join(root, "screens")
    os.makedirs(folder, exist_ok=True)
    missing = [n for n in range(SCREENS) if not os.path.exists(os.path.join(folder, f"{n}.png"))]
    procs = [subprocess.Popen(["convert", os.path.join(pictures, f"{n}.jpg"), "-resize", "1920x1080!",
                               os.path.join(folder, f"{n}.png.tmp")]) for n in missing]
    if any(p.wait() != 0 for p in procs):
        raise SystemExit("making the capture files failed")
    for n in missing:
        os.rename(os.path.join(folder, f"{n}.png.tmp"), os.path.join(folder, f"{n}.png"))
    return folder


def make_history(root, count):
    """A data folder with `count` captures (made once per size and kept in
    `root` for the runs that follow)."""
    home = os.path.join(root, f"history-{count}-distinct")
    if os.path.exists(os.path.join(home, "ready")):
        return home
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, "thumbnails"))
    rng = random.Random(count)
    words = vocabulary(rng)
    pictures = thumbnails(root, count)
    files = screens(root, pictures)
    os.makedirs(os.path.join(home, "shots"))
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
            os.link(os.path.join(pictures, f"{i}.jpg"), os.path.join(home, "thumbnails", f"{cid}.jpg"))
            os.link(os.path.join(files, f"{i % SCREENS}.png"), path)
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


def steady(screen, rect, quiet=0.25, bound=5.0, changes=None):
    """The rectangle's pixels once they have not changed for `quiet` s; the
    time of their last change goes into `changes` when given."""
    end = time.monotonic() + bound
    last, since = screen.grab(rect), time.monotonic()
    changed = None
    while time.monotonic() < end:
        now = screen.grab(rect)
        if now != last:
            last, since = now, time.monotonic()
            changed = since
        elif time.monotonic() - since >= quiet:
            break
        time.sleep(0.002)
    if changes is not None:
        changes.append(changed)
    return last


def client_rect(display, win):
    """A window's place on the screen and its size, (x, y, width, height):
    from xwininfo, as xdotool's counts the frame twice (20 px lower under
    openbox, which put the rectangle of the first row over the top of the
    second row's pictures)."""
    info = display.run(["xwininfo", "-id", win]).stdout
    field = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in info.splitlines() if ":" in line)}
    return (int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]), int(field["Width"]),
            int(field["Height"]))


def open_window(display, screen, app):
    """Opens the History window; returns the rectangle of the grid's first
    row on the screen."""
    app.run_once(["--history"])
    win = harness.wait_for(lambda: display.run(["xdotool", "search", "--onlyvisible", "--name",
                                                "^Quarlox$"]).stdout.split(), timeout=30,
                           what="the main window")[0]
    wx, wy, ww, _ = client_rect(display, win)
    # The grid's first row of cells: below the title and filters bars,
    # inside the grid column's row padding, above the second row.
    row = (wx + 14, wy + 110, int(round(0.46 * ww)) - 28, 150)
    display.xdotool("mousemove", wx + ww - 20, wy + 300)  # over the picture pane, off the grid
    display.xdotool("windowactivate", "--sync", win)
    steady(screen, row, quiet=1.0, bound=20)
    return row


class Times:
    """Key press to the rectangle's first change and to its last one (ms),
    and the keys that changed nothing within 2 s."""

    def __init__(self):
        self.first, self.last, self.missed = [], [], 0

    def add(self, other):
        self.first += other.first
        self.last += other.last
        self.missed += other.missed


def timed_keys(screen, rect, keys, timed=lambda i: True):
    """Presses each key once the rectangle is steady; the Times of the keys
    `timed` picks by their place."""
    times = Times()
    before = steady(screen, rect)
    for i, key in enumerate(keys):
        t0 = screen.keys(key)
        changed = None
        while time.monotonic() - t0 < 2.0:
            if screen.grab(rect) != before:
                changed = time.monotonic()
                break
        later = []
        before = steady(screen, rect, changes=later)
        if not timed(i):
            pass
        elif changed is None:
            times.missed += 1
        else:
            times.first.append((changed - t0) * 1000)
            times.last.append(((later[0] or changed) - t0) * 1000)
    return times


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
    perf = None
    try:
        time.sleep(2)
        row = open_window(display, screen, app)
        if options.profile:
            os.makedirs(options.profile, exist_ok=True)
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "2000", "--call-graph", "dwarf,16384", "-o",
                                     os.path.join(options.profile, f"{count}-{app.proc.pid}.data"), "-p",
                                     str(app.proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        app.stop()
        app.cleanup()


def spread(values):
    return (f"p50 {percentile(values, 0.5):.1f} ms, p95 {percentile(values, 0.95):.1f} ms, "
            f"max {max(values):.1f} ms") if values else "no figure"


def report(what, times, loads):
    missed = f", {times.missed} without a change" if times.missed else ""
    print(f"keystroke: {what}: press to the first change on screen {spread(times.first)}; to the last "
          f"{spread(times.last)} ({len(times.first)} keys{missed}; cores {options.cores or 'all'}; "
          f"load {min(loads):.1f}-{max(loads):.1f})", flush=True)


def floor_round(display, screen):
    """The floor: "x" and BackSpace by turns typed into xterm running cat, on
    the same cores, press to the echo on screen."""
    argv = ["xterm", "-geometry", "40x4+40+40", "-e", "cat"]
    if options.cores:
        argv = ["taskset", "-c", options.cores, *argv]
    term = display.start_process(argv)
    try:
        win = harness.wait_for(lambda: display.run(["xdotool", "search", "--onlyvisible", "--pid",
                                                    str(term.pid)]).stdout.split(), timeout=30, what="xterm")[0]
        display.xdotool("windowactivate", "--sync", win)
        rect = client_rect(display, win)
        steady(screen, rect, quiet=0.5)
        return timed_keys(screen, rect, ["x" if i % 2 == 0 else "BackSpace" for i in range(options.keys)])
    finally:
        term.kill()
        term.wait()


def keystrokes(display, root):
    builds = [("this build", harness.BIN)] + ([("baseline", os.path.abspath(options.baseline))]
                                              if options.baseline else [])
    screen = Probe(display.number)
    try:
        for count in [int(n) for n in options.sizes.split(",")]:
            home = make_history(root, count)
            figures = {(label, kind): Times() for label, _ in builds for kind in range(2)}
            floor, loads = Times(), []
            for r in range(options.rounds):
                # Rounds alternate the builds, so load that comes and goes falls on both.
                loads.append(load())
                floor.add(floor_round(display, screen))
                for label, binary in (builds if r % 2 == 0 else builds[::-1]):
                    harness.BIN = binary
                    for kind, times in enumerate(keystroke_round(display, screen, home, count)):
                        figures[(label, kind)].add(times)
                    loads.append(load())
            report(f"floor, xterm echo beside {count:,} captures", floor, loads)
            for (label, kind), times in figures.items():
                what = "x and BackSpace, kept searches" if kind == 0 else "a search of its own each time"
                report(f"{label}, {count:,} captures, {what}", times, loads)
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
