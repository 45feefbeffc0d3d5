#!/usr/bin/env python3
"""Figures of the real app on Xvfb screens with openbox and a tray host, the
peer tool (flameshot, when installed) measured the same way in the same run,
its rounds taken in turn with ours:

  capture  on 1920x1080, 3840x2160 and 7680x4320 screens: resident memory
           after start and after captures once the cards are gone; key
           press to pixels on the screen for the first press after start
           and for warm presses; the selection's release (the peer: its
           copy key) to the live screen back (a small window of the
           benchmark's that repaints itself every millisecond shows a colour
           painted after the release) and to the clipboard taken (XFixes
           owner events, every capture); and the longest time the app's UI
           thread left a ping unanswered during its warm-up. The peer runs
           twice: as it comes, and with its start-up message turned off,
           which spares it loading GL. Inputs
           go through XTest and pixels are read through an X connection of
           the benchmark's own (bench/x_probe.py), so the times are those
           of the screen, not of the app's own log
  idle     CPU time and wake-ups of 60 s idle, from 35 s after start, with the
           update feed and the upload hosts at a closed loopback port
  start    start to "ready", and start to the tray icon docked in trayer,
           beside the peer's dock time
  early    on 1080p, 4K and 8K: a press at 0.1 to 1.5 s after launch (at
           the earliest once the hotkey is registered), key to pixels,
           beside warm presses of the same start
  reading  resident and anonymous memory after start, once twenty captures
           of a 4K screen are read (or delivered, with reading off), and
           10 s after the last reading; rounds with text reading on and off
           in turn

Every screen shows the busy desktop picture of bench/busy_desktop.py (windows
of real text, gradients, a photo), so that captures, their PNGs and the text
reading work as hard as on a real desktop.

Usage: bench/app_process_bench.py [--bin PATH] [--rounds N] [--sizes 1080p,4k,8k] [capture] [idle] [start]
[early] [reading] (all when none is named). The binary defaults to the one scripts/bench
builds. Prints one line per figure; each is the median of the rounds."""

import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

parser = argparse.ArgumentParser()
parser.add_argument("--bin", default=os.path.join(HERE, "..", "build-bench", "Quarlox.app", "Contents", "bin", "quarlox"))
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--sizes", default="1080p,4k,8k")
parser.add_argument("figures", nargs="*", default=["capture", "idle", "start", "early", "reading"])
options = parser.parse_args()
os.environ["QUARLOX_BIN"] = os.path.abspath(options.bin)

import busy_desktop  # noqa: E402
import harness  # noqa: E402  (reads QUARLOX_BIN)
import peer  # noqa: E402
import x_probe  # noqa: E402
from x_probe import anon_mb, cards_gone, median, rss_mb  # noqa: E402

def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks * 1000 / os.sysconf("SC_CLK_TCK")


def thread_cpu_ms(pid):
    """CPU time by thread name."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
            fields = rest.split()
            out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
        except FileNotFoundError:
            pass
    return out


def switches(pid):
    """Context switches by thread id: each sleep that ends is one."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                out[task] = sum(int(line.split()[1]) for line in f
                                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass
    return out


def wakeups(before, after):
    """Wake-ups of the threads that lived through both counts."""
    return sum(after[t] - before[t] for t in after if t in before)


def fresh_app(display, settings=None):
    """An app with a settings file, so that no first-run window opens."""
    app = harness.App(display)
    os.makedirs(app.home, exist_ok=True)
    with open(app.path("settings.json"), "w") as f:
        json.dump(settings or {}, f)
    return app


def started(display, settings=None):
    app = fresh_app(display, settings)
    t0 = time.monotonic()
    app.start(wait_ready=False)
    app.wait_log(r"^ready, hotkey ", timeout=60)
    # Builds that warm up after "ready" say when they are done.
    try:
        app.wait_log(r"^warmed up in ", timeout=10)
    except AssertionError:
        pass
    return app, t0


def idle(display):
    app, t0 = started(display)
    time.sleep(max(0.0, 35 - (time.monotonic() - t0)))
    pid = app.proc.pid
    cpu0, wake0, threads0 = cpu_ms(pid), switches(pid), thread_cpu_ms(pid)
    time.sleep(60)
    cpu1, wake1, threads1 = cpu_ms(pid), switches(pid), thread_cpu_ms(pid)
    busy = ", ".join(f"{name} {ms - threads0.get(name, 0):.0f} ms" for name, ms in sorted(threads1.items())
                     if ms - threads0.get(name, 0) > 0)
    print(f"idle: 60 s from 35 s after start cost {cpu1 - cpu0:.0f} ms of CPU and {wakeups(wake0, wake1)} wake-ups"
          f" of the threads that lived through it ({busy or 'none busy'})")
    app.stop()


def ms(value):
    return "none" if value is None else f"{value * 1000:.0f} ms"


def mb(value):
    return "none" if value is None else f"{value:.0f} MB"


SIZES = {"1080p": (1920, 1080), "4k": (3840, 2160), "8k": (7680, 4320)}
WARM_PRESSES = 3
CAPTURES = 2


def clock_place(width, height):
    """Where the clock window sits: off the middle row the presses are seen
    on, and outside the selection the peer drags."""
    return width * 3 // 4, height * 3 // 4


def probe_points(width, height):
    """Three points along the middle row: the left and right edges (where our
    overlay frames the hovered desktop) and the centre (which the peer dims)."""
    return [(0, height // 2), (width // 2, height // 2), (width - 1, height // 2)]


def longest_stall(app, until):
    """Sends the app a line on its local socket over and over, each once the
    last was answered, until `until()` holds; returns the longest wait for an
    answer to a line sent after the app logged "ready", in seconds. The UI
    thread reads the socket and logs the line as unknown, so the wait is as
    long as that thread is busy."""
    import socket
    log = app.path("quarlox.log")
    longest, ready = 0.0, False
    while not until():
        size = os.path.getsize(log) if os.path.exists(log) else 0
        counts = ready
        sent = time.monotonic()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect("\0" + app.socket_name())
                s.sendall(b"ping\n")
        except OSError:
            time.sleep(0.002)  # not listening yet
            continue
        with open(log, "rb") as f:
            while time.monotonic() - sent < 10:
                f.seek(size)
                if b"ignored an unknown message" in f.read():
                    break
                time.sleep(0.0002)
        if counts:
            longest = max(longest, time.monotonic() - sent)
        ready = ready or "ready, hotkey " in app.log()
        time.sleep(0.002)
    return longest


def longest_step(app):
    """The warm-up's longest step on the UI thread as the app logs it, in
    seconds with its name; None from a build that does not log it."""
    for m in app.messages():
        found = re.match(r"the warm-up's longest step held the UI thread ([\d.]+) ms \((.*)\)$", m)
        if found:
            return float(found.group(1)) / 1000, found.group(2)
    return None


class Ours:
    name = "quarlox"

    def __init__(self, display, probe, width, height, settings=None):
        self.display, self.probe, self.width, self.height = display, probe, width, height
        self.settings = settings or {"read_text": False}
        self.app = None
        self.captured = 0

    def start(self):
        """Starts the app; returns the longest wait for an answer to a ping
        of its UI thread from its first window to the end of its warm-up."""
        self.app = fresh_app(self.display, self.settings)
        self.app.start(wait_ready=False)
        stall = longest_stall(self.app, lambda: any(m.startswith("warmed up in ") for m in self.app.messages()))
        self.app.wait_log(r"^ready, hotkey ", timeout=60)
        self.step = longest_step(self.app)
        return stall

    def pid(self):
        return self.app.proc.pid

    def open(self):
        return self.probe.keys("Control_L+Alt_L+w")

    def close(self):
        return self.probe.keys("Escape")

    def capture(self):
        """Clicks the bare desktop; returns the time of the release."""
        self.probe.button(True)
        time.sleep(0.05)
        at = self.probe.button(False)
        self.captured += 1
        return at

    def settle(self):
        if self.captured:
            self.app.wait_log(r"^delivered ", count=self.captured, timeout=60)
        harness.wait_for(lambda: cards_gone(self.display), timeout=60, step=0.1, what="the cards gone")

    def stop(self):
        self.app.stop()


class Peer:
    name = peer.NAME
    launch_message = True

    def __init__(self, display, probe, width, height):
        self.display, self.probe, self.width, self.height = display, probe, width, height
        self.daemon = None

    def start(self):
        import tray_support
        self.daemon = peer.Daemon(self.display, self.launch_message).start()
        harness.wait_for(lambda: tray_support.tray_icon(self.display, peer.NAME), timeout=60, step=0.01,
                         what="the peer's icon docked")
        self.check()
        return None

    def check(self):
        """The peer timed is the one started here (not one that handed over
        to another instance and quit)."""
        if not self.daemon.alive():
            raise AssertionError("the peer's process ended: it joined another instance")

    def pid(self):
        return self.daemon.proc.pid

    def open(self):
        at = time.monotonic()
        self.daemon.command("gui")
        return at

    def close(self):
        return self.probe.keys("Escape")

    def capture(self):
        """Drags a selection and copies it; returns the time of the copy key."""
        w, h = self.width, self.height
        self.probe.move(w // 4, h // 4)
        self.probe.button(True)
        for i in range(1, 5):
            self.probe.move(w // 4 + w * i // 16, h // 4 + h * i // 16)
            time.sleep(0.01)
        self.probe.button(False)
        time.sleep(0.2)
        return self.probe.keys("Control_L+c")

    def settle(self):
        time.sleep(2)

    def stop(self):
        self.check()
        self.daemon.stop()


class QuietPeer(Peer):
    """The peer with its start-up message turned off."""
    name = f"{peer.NAME} (no start-up message)"
    launch_message = False


def one_round(program, points, clock, owners):
    """One start of a program and its sessions; returns its figures."""
    probe = program.probe
    figures = {"stall": program.start(), "step": getattr(program, "step", None)}
    time.sleep(2)
    figures["rss start"] = rss_mb(program.pid())
    background = probe.pixels(points)

    def shown(opened):
        return probe.wait_pixels(points, background, opened, timeout=20, any_point=True)

    def gone(since):
        return probe.wait_pixels(points, background, since, timeout=20, back=True)

    presses = []
    for _ in range(1 + WARM_PRESSES):
        probe.move(program.width // 2, program.height // 2)
        presses.append(shown(program.open()))
        time.sleep(0.3)
        gone(program.close())
        time.sleep(0.5)
    figures["first press"], figures["warm press"] = presses[0], median(presses[1:])
    releases, owned = [], []
    for n in range(CAPTURES):
        program.settle()
        probe.move(program.width // 2, program.height // 2)
        shown(program.open())
        time.sleep(0.3)
        owners.mark()
        released = program.capture()
        releases.append(clock.wait_live(probe, released, timeout=20))
        owned.append(owners.wait_owned(released, timeout=20))
    figures["release to gone"] = median(releases)
    figures["release to clipboard"] = median(owned)
    program.settle()
    time.sleep(3)
    figures["rss after captures"] = rss_mb(program.pid())
    program.stop()
    return figures


def capture(size):
    import tray_support
    width, height = SIZES[size]
    display = harness.Display(size=f"{width}x{height}x24").start()
    bus = peer.session_bus()
    try:
        busy_desktop.show(display, busy_desktop.picture(width, height))
        host = tray_support.start_tray_host(display)
        probe = x_probe.Probe(display.number)
        owners = x_probe.OwnerWatch(display.number)
        clock = x_probe.ClockWindow(display, *clock_place(width, height))
        points = probe_points(width, height)
        kinds = [Ours] + ([Peer, QuietPeer] if peer.installed() else [])
        rounds = {kind.name: [] for kind in kinds}
        for n in range(options.rounds):
            # In turn, the first to go changing each round.
            for kind in kinds[n % len(kinds):] + kinds[:n % len(kinds)]:
                try:
                    rounds[kind.name].append(one_round(kind(display, probe, width, height), points, clock, owners))
                except (AssertionError, OSError, subprocess.SubprocessError) as e:
                    if kind is Ours:
                        raise
                    print(f"capture {size}: a round of {kind.name} failed ({e})", flush=True)
        tray_support.stop_tray_host(display, host)
        probe.close()
        owners.close()
    finally:
        display.stop()
        peer.end_bus(bus)
    for name, results in rounds.items():
        if not results:
            continue
        pick = lambda key: median([r[key] for r in results])
        steps = [r["step"] for r in results if r["step"]]
        longest = max(steps, default=None)
        stall = (f", longest UI stall in the warm-up {ms(pick('stall'))} (pinged), longest warm-up step "
                 f"{ms(longest[0]) + ' (' + longest[1] + ')' if longest else 'not logged'} (the app's log, the most "
                 f"of {len(results)} rounds)" if name == "quarlox" else "")
        print(f"capture {size} {name}: RSS after start {mb(pick('rss start'))}, after {CAPTURES} captures "
              f"{mb(pick('rss after captures'))}; key to pixels: first press {ms(pick('first press'))}, "
              f"warm {ms(pick('warm press'))}; release to overlay gone {ms(pick('release to gone'))}, "
              f"to the clipboard taken {ms(pick('release to clipboard'))} (median of {CAPTURES} captures){stall} "
              f"(median of {len(results)} rounds; load {os.getloadavg()[0]:.1f})", flush=True)
    if peer.NAME not in rounds:
        print(f"capture {size}: flameshot is not installed, so there is no peer figure", flush=True)


EARLY_DELAYS = [0.1, 0.3, 0.5, 0.8, 1.5]


def early(size):
    """A press at each delay after launch, in a start of its own, beside
    the warm presses of that start."""
    import tray_support
    width, height = SIZES[size]
    display = harness.Display(size=f"{width}x{height}x24").start()
    try:
        busy_desktop.show(display, busy_desktop.picture(width, height))
        host = tray_support.start_tray_host(display)
        probe = x_probe.Probe(display.number)
        points = probe_points(width, height)
        background = probe.pixels(points)
        probe.move(width // 2, height // 2)

        def press():
            at = probe.keys("Control_L+Alt_L+w")
            seen = probe.wait_pixels(points, background, at, timeout=20, any_point=True)
            time.sleep(0.3)
            probe.wait_pixels(points, background, probe.keys("Escape"), timeout=20, back=True)
            time.sleep(0.3)
            return seen

        worst, steps = 0.0, []
        for delay in EARLY_DELAYS:
            for _ in range(options.rounds):
                app = fresh_app(display, {"read_text": False})
                launched = time.monotonic()
                app.start(wait_ready=False)
                # A press before the hotkey is registered goes to another program.
                harness.wait_for(lambda: "ready, hotkey " in app.log(), timeout=60, step=0.0005,
                                 what="the hotkey registered")
                registered = time.monotonic() - launched
                harness.wait_for(lambda: time.monotonic() - launched >= delay, timeout=60, step=0.0005,
                                 what="the delay passed")
                pressed = time.monotonic() - launched
                warmed = "warmed up in " in app.log()
                first = press()
                app.wait_log(r"^warmed up in ", timeout=30)
                step = longest_step(app)
                steps.append(step)
                warm = median([press() for _ in range(WARM_PRESSES)])
                app.stop()
                over = None if first is None or warm is None else first - warm
                worst = max(worst, over or 0.0)
                print(f"early {size}: hotkey registered {registered:.2f} s after launch; "
                      f"press {pressed:.2f} s after launch ({'after' if warmed else 'before'} the "
                      f"warm-up's end): key to pixels {ms(first)}, warm {ms(warm)}, {ms(over)} over the warm figure",
                      flush=True)
        longest = max([s for s in steps if s], default=None)
        print(f"early {size}: at most {ms(worst)} over the warm figure for a press 0.1-1.5 s after launch; the "
              f"warm-up's longest step on the UI thread "
              f"{ms(longest[0]) + ' (' + longest[1] + ')' if longest else 'not logged'}", flush=True)
        tray_support.stop_tray_host(display, host)
        probe.close()
    finally:
        display.stop()


READ_CAPTURES = 20
SINCE_READING = 10  # seconds from the last reading to the memory figure


def texts_read(app):
    """How many captures the app has read the text of."""
    try:
        with open(app.path("text.jsonl"), "rb") as f:
            return f.read().count(b'"boxes":true}')
    except FileNotFoundError:
        return 0


def reading_round(display, probe, width, height, read_text):
    """One start, ten captures of the whole screen, and the memory figures;
    with reading off, "read" is when the last capture was delivered."""
    program = Ours(display, probe, width, height, {"read_text": read_text})
    program.start()
    time.sleep(2)
    pid = program.pid()
    figures = {"rss start": rss_mb(pid), "anon start": anon_mb(pid)}
    points = probe_points(width, height)
    background = probe.pixels(points)
    for _ in range(READ_CAPTURES):
        program.settle()
        probe.move(width // 2, height // 2)
        probe.wait_pixels(points, background, program.open(), timeout=20, any_point=True)
        time.sleep(0.3)
        program.capture()
    program.settle()
    if read_text:
        harness.wait_for(lambda: texts_read(program.app) >= READ_CAPTURES, timeout=600, step=0.05,
                         what="the captures read")
    read = time.monotonic()
    figures["rss read"], figures["anon read"] = rss_mb(pid), anon_mb(pid)
    time.sleep(max(0.0, read + SINCE_READING - time.monotonic()))
    figures["rss later"], figures["anon later"] = rss_mb(pid), anon_mb(pid)
    program.stop()
    return figures


def reading(display):
    """Memory across text reading on a busy 4K screen with text: the reader's
    engine is let go once idle, so 10 s after the last reading the app should
    be back within 20 MB of its figure after start."""
    import tray_support
    width, height = 3840, 2160
    busy_desktop.show(display, busy_desktop.picture(width, height))
    host = tray_support.start_tray_host(display)
    probe = x_probe.Probe(display.number)
    rounds = {True: [], False: []}
    try:
        for n in range(options.rounds):
            for on in ([True, False] if n % 2 == 0 else [False, True]):
                rounds[on].append(reading_round(display, probe, width, height, on))
    finally:
        tray_support.stop_tray_host(display, host)
        probe.close()
    for on, results in rounds.items():
        pick = lambda key: median([r[key] for r in results])
        what = "read" if on else "delivered"
        print(f"reading {'on' if on else 'off'}: RSS after start {mb(pick('rss start'))}, once the "
              f"{READ_CAPTURES} captures are {what} {mb(pick('rss read'))}, {SINCE_READING} s later "
              f"{mb(pick('rss later'))} ({pick('rss later') - pick('rss start'):+.0f} MB); anonymous "
              f"{mb(pick('anon start'))}, {mb(pick('anon read'))}, {mb(pick('anon later'))} "
              f"(median of {len(results)} rounds; load {os.getloadavg()[0]:.1f})", flush=True)


RUNS = 5  # start-up times vary from run to run: the median of these


def start(display):
    import tray_support
    host = tray_support.start_tray_host(display)
    docked, peer_docked = [], []
    for _ in range(RUNS):
        app = fresh_app(display)
        t0 = time.monotonic()
        app.start(wait_ready=False)
        harness.wait_for(lambda: tray_support.tray_icon(display), timeout=60, step=0.01, what="the icon docked")
        docked.append(time.monotonic() - t0)
        app.wait_log(r"^ready, hotkey ", timeout=60)
        app.stop()
        harness.wait_for(lambda: not tray_support.tray_icon(display), timeout=10, what="the icon gone")
        if not peer.installed():
            continue
        other = Peer(display, None, 0, 0)
        t0 = time.monotonic()
        other.start()
        peer_docked.append(time.monotonic() - t0)
        other.stop()
        harness.wait_for(lambda: not tray_support.tray_icon(display, peer.NAME), timeout=10,
                         what="the peer's icon gone")
    tray_support.stop_tray_host(display, host)
    print(f"start: tray icon docked {ms(median(docked))} after start "
          f"(median of {RUNS}; {min(docked) * 1000:.0f}-{max(docked) * 1000:.0f} ms)"
          + (f"; flameshot's {ms(median(peer_docked))}" if peer_docked else "; flameshot is not installed"))


for figure in options.figures:
    if figure in ("capture", "early"):
        for size in options.sizes.split(","):
            {"capture": capture, "early": early}[figure](size)
        continue
    # Each other figure on a 4K display of its own.
    screen = harness.Display(size="3840x2160x24").start()
    try:
        {"idle": idle, "start": start, "reading": reading}[figure](screen)
    finally:
        screen.stop()
