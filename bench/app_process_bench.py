#!/usr/bin/env python3
"""Figures of the real app on one 3840x2160 Xvfb screen with openbox:

  memory  resident memory after start, and after 30 whole-screen captures
          once the cards are gone (text reading off)
  idle    CPU time and wake-ups of 60 s idle, from 35 s after start, with the
          update feed and the upload hosts at a closed loopback port
  start   start to "ready", and start to the tray icon docked in trayer
  peer    the same dock time and the memory after start of the peer tool
          (flameshot, when installed), so both are taken in one run

Usage: bench/app_process_bench.py [--bin PATH] [memory] [idle] [start] [peer]
(all four when none is named). The binary defaults to the one scripts/bench
builds. Prints one line per figure."""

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
parser.add_argument("figures", nargs="*", default=["memory", "idle", "start", "peer"])
options = parser.parse_args()
os.environ["QUARLOX_BIN"] = os.path.abspath(options.bin)

import harness  # noqa: E402  (reads QUARLOX_BIN)

SIZE = "3840x2160x24"


def rss_mb(pid):
    """Resident memory, counted page by page (VmRSS in /proc/PID/status is a
    running count that can lag well behind)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1]) / 1024
    return 0.0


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


def as_ms(duration):
    """Milliseconds in a duration as the log writes it ("38.7ms", "1.2s")."""
    m = re.match(r"([\d.]+)(ns|us|µs|ms|s)", duration)
    scale = {"ns": 1e-6, "us": 1e-3, "µs": 1e-3, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return float(m.group(1)) * scale


def cards_gone(display):
    out = display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox (toast|preview)"]).stdout.split()
    return not out


def memory(display):
    # Text reading off: it reads the captures one by one long after they are
    # delivered (a 4K screen takes seconds), holding a picture while it reads.
    app, _ = started(display, {"read_text": False})
    time.sleep(2)
    after_start = rss_mb(app.proc.pid)
    peak = 0.0
    for i in range(30):
        display.xdotool("key", "ctrl+alt+w")
        harness.wait_for(lambda: display.run(["xdotool", "search", "--onlyvisible", "--name",
                                              "^Quarlox overlay$"]).stdout.strip(),
                         timeout=10, what="an overlay")
        display.xdotool("mousemove", 1900, 1100)  # the bare desktop: the whole screen
        display.xdotool("click", 1)
        app.wait_log(r"^delivered 3840x2160 ", count=i + 1, timeout=30)
        peak = max(peak, rss_mb(app.proc.pid))
    harness.wait_for(lambda: cards_gone(display), timeout=60, step=0.5, what="the cards gone")
    time.sleep(3)
    after = rss_mb(app.proc.pid)
    print(f"memory: RSS after start {after_start:.0f} MB; after 30 whole-screen captures, cards gone, "
          f"{after:.0f} MB ({after - after_start:+.0f} MB; peak seen {peak:.0f} MB)")
    visible = [as_ms(m.split("visible after ", 1)[1]) for m in app.messages() if m.startswith("visible after ")]
    print(f"sessions: the first press visible after {visible[0]:.0f} ms, the others at most {max(visible[1:]):.0f} ms")
    app.stop()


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


RUNS = 5  # start-up times vary from run to run: the median of these


def median(values):
    return sorted(values)[len(values) // 2]


def start(display):
    import tray_support
    host = tray_support.start_tray_host(display)
    docked = []
    for _ in range(RUNS):
        app = fresh_app(display)
        t0 = time.monotonic()
        app.start(wait_ready=False)
        harness.wait_for(lambda: tray_support.tray_icon(display), timeout=60, step=0.01, what="the icon docked")
        docked.append(time.monotonic() - t0)
        app.wait_log(r"^ready, hotkey ", timeout=60)
        app.stop()
        harness.wait_for(lambda: not tray_support.tray_icon(display), timeout=10, what="the icon gone")
    tray_support.stop_tray_host(display, host)
    print(f"start: tray icon docked {median(docked) * 1000:.0f} ms after start "
          f"(median of {RUNS}; {min(docked) * 1000:.0f}-{max(docked) * 1000:.0f} ms)")


def peer(display):
    import shutil
    import tempfile
    import tray_support
    if not shutil.which("flameshot"):
        print("peer: flameshot is not installed, so there is no peer figure")
        return
    host = tray_support.start_tray_host(display)
    docked, memory = [], []
    for _ in range(RUNS):
        home = tempfile.mkdtemp(prefix="quarlox-peer-")
        env = {**display.env, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_RUNTIME_DIR": home, "QT_FONT_DPI": "96"}
        t0 = time.monotonic()
        proc = display.start_process(["flameshot"], env=env)
        harness.wait_for(lambda: tray_support.tray_icon(display, "flameshot"), timeout=60, step=0.01,
                         what="the peer's icon docked")
        docked.append(time.monotonic() - t0)
        time.sleep(2)
        memory.append(rss_mb(proc.pid))
        harness.end_process(proc, timeout=5)
        display.procs.remove(proc)
        shutil.rmtree(home, ignore_errors=True)
        harness.wait_for(lambda: not tray_support.tray_icon(display, "flameshot"), timeout=10,
                         what="the peer's icon gone")
    tray_support.stop_tray_host(display, host)
    print(f"peer: flameshot's tray icon docked {median(docked) * 1000:.0f} ms after start "
          f"(median of {RUNS}; {min(docked) * 1000:.0f}-{max(docked) * 1000:.0f} ms); "
          f"RSS after start {median(memory):.0f} MB")


# Each figure on a display of its own.
for figure in options.figures:
    screen = harness.Display(size=SIZE).start()
    try:
        {"memory": memory, "idle": idle, "start": start, "peer": peer}[figure](screen)
    finally:
        screen.stop()
