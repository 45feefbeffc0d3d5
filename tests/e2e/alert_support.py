"""Finding and closing the alert windows the app shows through its
quarlox-alert helper (a separate process, not a child of the test)."""

import os
import signal

from harness import wait_for


def visible_alerts(display):
    """The mapped windows titled exactly "Quarlox" that the alert helper shows
    (the app's own windows carry that name too: its hidden ones and the main
    window)."""
    out = display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox$"]).stdout.split()
    return [int(w) for w in out if _is_alert(display, int(w))]


def _is_alert(display, window):
    pid = display.xdotool("getwindowpid", window)
    if not pid.isdigit():
        return True
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].endswith(b"quarlox-alert")
    except OSError:
        return True


def _alive(pid):
    """True while the process runs (a zombie waiting to be reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def close_alerts(display):
    """Answers every visible alert with Return and waits for its helper to end;
    a helper that does not end is stopped by its own id."""
    for window in visible_alerts(display):
        pid = int(display.xdotool("getwindowpid", window) or 0)
        display.run(["xdotool", "windowactivate", "--sync", str(window), "key", "--clearmodifiers", "Return"])
        if not pid:
            continue
        try:
            wait_for(lambda: not _alive(pid), timeout=5, what="the alert helper to end")
        except AssertionError:
            os.kill(pid, signal.SIGTERM)
            raise
