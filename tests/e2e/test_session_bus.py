"""Without a session bus the app starts none: no bus daemon is autolaunched
for it or for its own alert helper, and nothing it started is left running
after it quits."""

import os
import signal
import unittest

from alert_support import close_alerts, visible_alerts
from harness import DisplayTest, poll, wait_for
from main_window_support import wait_page


def processes_of(app):
    """Processes other than the app that carry its data folder in their
    environment, whoever their parent is now: what it started, also what
    was started for it and left to run on its own (dbus-launch detaches the
    daemon it starts)."""
    mark = f"QUARLOX_HOME={app.home}".encode()
    own = app.proc.pid if app.proc else None
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == own:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/comm") as f:
                found.append((int(entry), f.read().strip()))
        except OSError:
            continue
    return found


def children_of(pid):
    """(pid, name) of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().rsplit(")", 1)
            if int(rest.split()[1]) == pid:
                found.append((int(entry), name.split("(", 1)[1]))
        except (OSError, IndexError, ValueError):
            continue
    return found


class NoSessionBusTest(DisplayTest):
    def test_no_bus_daemon_is_started_and_nothing_outlives_the_app(self):
        # XDG_RUNTIME_DIR is the app's own temporary folder, with no bus socket.
        app = self.make_app(env={"DBUS_SESSION_BUS_ADDRESS": None})
        self.addCleanup(self.end_left_over, app)
        app.start()
        # A first run opens the Settings page: a window is shown, which asks
        # for the accessibility bridge.
        wait_page(app, "Settings")
        self.assertEqual([p for p in processes_of(app) if p[1].startswith("dbus")], [], "no bus daemon started")
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=20), 0)
        self.assertEqual(app.messages()[-1].strip(), "closed")
        poll(lambda: processes_of(app), lambda left: left == [], timeout=5, what="what the app left running")

    def test_an_alert_at_start_launches_no_bus(self):
        app = self.make_app(env={"DBUS_SESSION_BUS_ADDRESS": None})
        self.addCleanup(self.end_left_over, app)
        os.makedirs(app.home, exist_ok=True)
        # A file with a key twice does not read: the start shows an alert.
        with open(app.path("settings.json"), "w", encoding="utf-8") as f:
            f.write('{"theme":"paper","theme":"ink"}')
        home_before = sorted(os.listdir(app.user_home))
        app.start()
        wait_for(lambda: visible_alerts(self.display), timeout=20, what="the alert window")
        helpers = app.alert_pids()
        self.assertEqual(len(helpers), 1)
        # What the helper runs has it for its parent while it runs; what it
        # started and left is found by the data folder in its environment.
        self.assertEqual([p for p in processes_of(app) if p[1].startswith("dbus")], [], "no bus daemon started")
        self.assertEqual(children_of(helpers[0]), [])
        close_alerts(self.display)
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=20), 0)
        poll(lambda: processes_of(app), lambda left: left == [], timeout=5, what="what the app left running")
        self.assertEqual(sorted(os.listdir(app.user_home)), home_before, "nothing made in HOME")

    def end_left_over(self, app):
        # What a failed run leaves is ended here, by its own id.
        for pid, _ in processes_of(app):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass


if __name__ == "__main__":
    unittest.main()
