"""Files of the data folder that are not regular files (the history, the
settings, the log), and a history whose largest id leaves no room: the app
starts, says what it could not read, and keeps every capture saved
afterwards."""

import json
import os
import stat
import subprocess

from alert_support import close_alerts, visible_alerts
import capture_support as cs
from harness import BIN, DisplayTest, poll, wait_for
from main_window_support import wait_main_window
from test_nothing_lost import shoot

MB = 1_000_000


def peak_rss(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class DataFilesTest(DisplayTest):
    def test_history_and_settings_that_are_not_files_hold_nothing_up(self):
        settings_refused = ("Quarlox could not open its settings (it is not a regular file), so it is using the "
                            "defaults for now.\n\nYour settings are safe in {}. Restart Quarlox to load them.")
        cases = [
            ("history.jsonl", "fifo", "could not read the history: it is not a regular file"),
            ("history.jsonl", "zero", "could not read the history: it is not a regular file"),
            ("settings.json", "fifo", settings_refused),
            ("settings.json", "zero", settings_refused),
        ]
        for name, kind, message in cases:
            with self.subTest(f"{name} as a {kind}"):
                app = self.make_app()
                if name != "settings.json":
                    cs.write_settings(app.home)
                os.makedirs(app.home, exist_ok=True)
                path = app.path(name)
                if kind == "fifo":
                    os.mkfifo(path)
                else:
                    os.symlink("/dev/zero", path)
                app.start(wait_ready=False)
                app.wait_log(r"^ready, hotkey ", timeout=5)
                app.wait_log(r"^history has 0 captures, 0 need thumbnails$", timeout=5)
                self.assertIn(message.format(path), app.messages())
                self.assertLess(peak_rss(app.proc.pid), 200 * MB)
                if name == "settings.json":
                    wait_for(lambda: visible_alerts(self.display), timeout=15, what="the alert window")
                    close_alerts(self.display)
                    # Nothing is written over what could not be read.
                    app.test_command("settings-theme", "paper")
                    app.wait_log(r"^could not save settings: the settings file could not be loaded")
                app.stop()
                self.assertFalse(os.path.isfile(path) and not os.path.islink(path), "left as it was")
                self.assertEqual(os.readlink(path) if kind == "zero" else None,
                                 "/dev/zero" if kind == "zero" else None)

    def test_a_log_that_is_a_fifo_holds_nothing_up(self):
        # Nothing is logged, so what the app does is watched on the screen, the
        # clipboard and in its files; the warm-up waits, so that the only
        # overlay shown is the capture's.
        app = self.make_app(args=["--settings"], env={"QUARLOX_TEST_WARM_UP_DELAY_MS": "600000"})
        cs.write_settings(app.home)
        log = app.path("quarlox.log")
        os.mkfifo(log)
        # Started here: the harness's start reads the log, and a read of a
        # FIFO waits for a writer.
        app.proc = subprocess.Popen([BIN, *app.args], env=app.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        wait_main_window(app)
        shoot(self.display, "fifo-log-main-window.png")
        cs.press_hotkey(self.display)
        poll(lambda: cs.visible_overlays(self.display), lambda shown: len(shown) == 1, what="the capture's overlay")
        cs.drag(self.display, 200, 200, 500, 400)
        saved = poll(lambda: cs.screenshots(app), lambda files: len(files) == 1, timeout=15, what="the saved capture")
        self.assertEqual(cs.size_of(saved[0]), (300, 200))
        poll(lambda: cs.history_lines(app), lambda lines: [line["path"] for line in lines] == saved,
             what="the capture's history line")
        cs.clipboard_picture(self.display, saved[0])
        self.assertTrue(stat.S_ISFIFO(os.lstat(log).st_mode))
        self.assertIsNone(app.proc.poll())

    def test_a_history_line_with_the_largest_id_keeps_the_captures_after_it(self):
        app = self.make_app()
        cs.write_settings(app.home)
        shots = app.path("Screenshots")
        os.makedirs(shots)
        old = os.path.join(shots, "old.png")
        cs.write_pattern(old, 40, 30)
        with open(app.path("history.jsonl"), "w") as f:
            # The last id the loader takes, then one above it.
            for id in (1_700_000_000_000, 2**63 - 1 - 2**32, 2**63 - 1):
                f.write(json.dumps({"id": id, "path": old, "app": "", "title": "", "width": 40, "height": 30},
                                   separators=(",", ":")) + "\n")
        app.start()
        app.wait_log(r"^skipped 1 history lines whose id is above \d+$")
        app.wait_log(r"^history has 2 captures, 2 need thumbnails$")
        for _ in (1, 2):
            cs.start_session(app, self.display)
            at = app.mark()
            cs.click(self.display, 500, 500)
            app.wait_log(r"^delivered 1920x1080 ", after=at)
            cs.wait_overlays_gone(self.display)
        new = [line for line in cs.history_lines(app) if line["path"] != old]
        self.assertEqual(len(new), 2)
        self.assertTrue(all(line["id"] < 2**63 - 2**32 for line in new), new)

        app.stop()
        app.start()
        app.wait_log(r"^history has 4 captures, 0 need thumbnails$", after=app.started)
