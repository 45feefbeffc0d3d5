"""Captures that must not be lost: the app killed right after a capture, the
X server going away right after one, a screenshots folder whose path is not
UTF-8 text, one swapped for a link while a capture is saved, and a data
folder with no room for the history line; and pictures of other programs
that must not be taken for captures. QUARLOX_KILL_RUNS and QUARLOX_DISPLAY_LOSS_RUNS set how many
runs the first two make (10 and 12 by default)."""

import glob
import json
import os
import random
import re
import signal
import subprocess
import time
import unittest

from alert_support import close_alerts, visible_alerts
import capture_support as cs
from harness import App, Display, DisplayTest, wait_for
from main_window_support import wait_main_window, wait_text
from test_quit_under_load import REPORT

NOT_UTF8 = ("Screenshots can't be saved in this folder: its path isn't UTF-8 text, which the history can't list. "
            "Choose another.")


def saved_pngs(folder):
    """The captures with their final names: hidden files left out."""
    return sorted(p for p in glob.glob(os.path.join(folder, "**", "*.png"), recursive=True)
                  if not os.path.basename(p).startswith("."))


def parts(folder):
    return sorted(glob.glob(os.path.join(folder, "**", ".*.part"), recursive=True))


def readable_lines(app):
    """The history's lines that are JSON; unreadable ones left out."""
    out = []
    try:
        with open(app.path("history.jsonl"), encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except FileNotFoundError:
        pass
    return out


def recorded_paths(app):
    return {line["path"] for line in readable_lines(app) if "path" in line}


def shoot(display, name):
    """A picture of the screen into $QUARLOX_E2E_SHOTS, when it names a folder, to look at."""
    folder = os.environ.get("QUARLOX_E2E_SHOTS")
    if folder:
        display.run(["import", "-window", "root", os.path.join(folder, name)])


def busy_loops(owner):
    """One busy loop per processor, ended by their ids when the test ends."""
    loops = [subprocess.Popen(["nice", "-n", "5", "sh", "-c", "while :; do :; done"])
             for _ in range(os.cpu_count() or 1)]

    def stop():
        for p in loops:
            p.kill()
            p.wait()
    owner.addCleanup(stop)


class KilledAfterCapture(DisplayTest):
    def test_every_named_capture_is_in_the_history_after_a_kill(self):
        runs = int(os.environ.get("QUARLOX_KILL_RUNS", "10"))
        rng = random.Random(runs)
        app = self.make_app()
        cs.write_settings(app.home)
        busy_loops(self)
        shots = app.path("Screenshots")
        for run in range(runs):
            app.start()
            named = len(saved_pngs(shots))
            cs.start_session(app, self.display)
            cs.drag(self.display, 100 + run, 100, 600, 400 + run)
            if run % 2:
                # Every other kill comes once the capture has its name, so
                # that some do however slow a loaded machine makes the save:
                # what is named must then be in the history.
                wait_for(lambda: len(saved_pngs(shots)) > named, timeout=30, what=f"capture {run + 1} named")
            time.sleep(rng.uniform(0, 0.3))
            app.signal(signal.SIGKILL)
            app.wait(timeout=30)
        app.start()
        app.wait_log(r"^history has \d+ captures", after=app.started)
        saved = saved_pngs(shots)
        print(f"{len(saved)} of {runs} captures were named before the kill")
        self.assertTrue(saved, "no capture got as far as its name")
        self.assertEqual([p for p in saved if p not in recorded_paths(app)], [])
        # What a killed save left half-way goes at the next start.
        wait_for(lambda: not parts(shots), timeout=10, what="the unfinished saves to be removed")


class DisplayGoneAfterCapture(unittest.TestCase):
    def test_the_x_server_dying_after_a_drag_loses_nothing_and_says_why(self):
        runs = int(os.environ.get("QUARLOX_DISPLAY_LOSS_RUNS", "12"))
        rng = random.Random(runs)
        saved = 0
        for run in range(runs):
            with self.subTest(run=run):
                display = Display().start()
                self.addCleanup(display.stop)
                app = App(display)
                self.addCleanup(app.cleanup)
                cs.write_settings(app.home)
                app.start()
                cs.start_session(app, display)
                cs.drag(display, 100, 100, 900, 700)
                time.sleep(rng.uniform(0, 0.3))
                display.procs[0].kill()
                status = app.wait(timeout=30)
                err = app.proc.stderr.read().decode(errors="replace")
                self.assertGreater(status, 0, err[-3000:] + app.log()[-3000:])
                self.assertIsNone(REPORT.search(err), err[-4000:])
                self.assertIsNone(REPORT.search(app.log()), app.log()[-4000:])
                app.wait_log(r"^the X display went away \(.*\), so the app closes$", after=app.started)
                shots = app.path("Screenshots")
                self.assertEqual([p for p in saved_pngs(shots) if p not in recorded_paths(app)], [])
                self.assertEqual(parts(shots), [])
                saved += len(saved_pngs(shots))
                display.stop()
        print(f"{saved} of {runs} captures were saved before the display went away")


class ForeignHomeApp(App):
    """The app of a user whose home's name is not UTF-8, with the data folder
    elsewhere: the default screenshots folder is in Pictures under that home."""

    def __init__(self, display, **kw):
        super().__init__(display, **kw)
        self.user_home = os.fsdecode(os.fsencode(self.tmp) + b"/home-\xff")
        os.makedirs(self.user_home)
        self.config_home = os.path.join(self.tmp, "config")
        self.home = os.path.join(self.config_home, "Quarlox")

    @property
    def env(self):
        env = super().env
        env.pop("QUARLOX_HOME", None)
        env.pop("XDG_PICTURES_DIR", None)
        return env


class FolderNotUtf8(DisplayTest):
    def test_a_home_that_is_not_utf8_keeps_the_picture_and_says_the_folder_cannot_be_used(self):
        app = ForeignHomeApp(self.display, args=["--settings"])
        self.addCleanup(app.cleanup)
        cs.write_settings(app.home)
        app.start()
        wait_main_window(app)
        wait_text(app, "folder-note", NOT_UTF8)
        shoot(self.display, "not-utf8-settings.png")

        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 200, 200, 500, 400)
        failed = app.wait_log(r"^delivery failed: ", after=at)[0]
        self.assertEqual(failed, "delivery failed: The screenshot is on your clipboard, but it could not be saved "
                                 "(creating screenshot folder: its path is not UTF-8 text, which the history cannot "
                                 "record).")
        picture = self.display.clipboard(target="image/png", check=lambda data: data.startswith(b"\x89PNG"))
        self.assertGreater(len(picture), 100)
        wait_for(lambda: visible_alerts(self.display), timeout=15, what="the alert window")
        shoot(self.display, "not-utf8-alert.png")
        close_alerts(self.display)
        self.assertEqual(saved_pngs(os.path.join(app.user_home, "Pictures")), [])
        self.assertEqual(cs.history_lines(app), [])
        self.assertNotIn("could not write a history line", "\n".join(app.messages()))


YEAR_2100_MS = 4102444800000
NOT_IN_HISTORY = re.compile(r"^delivery failed: The screenshot was saved, but it could not be added to the history "
                            r"\(No space left on device \(os error 28\)\)\.\n\n(.+\.png)$")


def foreign_pictures(shots):
    """Pictures other programs put into the screenshots folder and a month folder."""
    made = [os.path.join(shots, "exported.png"), os.path.join(shots, "2026-01", "downloaded.png")]
    for path in made:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["convert", "-size", "40x30", "xc:blue", path], check=True)
    return made


class SavedWithoutItsLine(DisplayTest):
    def test_a_capture_killed_before_its_line_is_added_and_other_programs_pictures_are_not(self):
        app = self.make_app()
        cs.write_settings(app.home)
        shots = app.path("Screenshots")
        # A history whose newest capture is dated in the year 2100.
        with open(app.path("history.jsonl"), "w") as f:
            f.write(json.dumps({"id": YEAR_2100_MS, "path": os.path.join(shots, "2100.png"), "app": "", "title": "",
                                "width": 1, "height": 1}) + "\n")
        app.start()
        app.test_command("hold-record", "30000", answer=r"^recordings hold for 30000 ms$")
        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 100, 100, 500, 400)
        app.wait_log(r"^recording held for 30000 ms$", after=at)
        [ours] = saved_pngs(shots)
        app.signal(signal.SIGKILL)
        app.wait(timeout=30)
        foreign = foreign_pictures(shots)

        app.start()
        app.wait_log(r"^history has 2 captures", after=app.started)
        self.assertIn("added 1 captures that were saved without their history line", app.messages()[app.started:])
        self.assertEqual(recorded_paths(app), {os.path.join(shots, "2100.png"), ours})
        [line] = [l for l in cs.history_lines(app) if l["path"] == ours]
        self.assertGreater(line["id"], YEAR_2100_MS)

        # A later start adds neither them nor ours again.
        app.stop()
        app.start()
        app.wait_log(r"^history has 2 captures", after=app.started)
        self.assertEqual(len(cs.history_lines(app)), 2)
        self.assertEqual([p for p in foreign if p in recorded_paths(app)], [])


    def test_pictures_other_programs_put_into_the_folder_are_not_added(self):
        app = self.make_app()
        cs.write_settings(app.home)
        shots = app.path("Screenshots")
        app.start()
        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 100, 100, 400, 300)
        app.wait_log(r"^delivered ", after=at)
        app.stop()
        foreign = foreign_pictures(shots)
        app.start()
        app.wait_log(r"^history has 1 captures", after=app.started)
        self.assertEqual([p for p in foreign if p in recorded_paths(app)], [])
        self.assertEqual(len(cs.history_lines(app)), 1)


def run_root(argv):
    subprocess.run(argv, check=True, capture_output=True)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small data folder needs root")
class FullDataFolder(DisplayTest):
    def fill(self, app):
        """Leaves the data folder no room: the log keeps the room it has set
        aside, so that the test can still read what the app says."""
        run_root(["fallocate", "-n", "-o", str(os.path.getsize(app.path("quarlox.log"))), "-l", "1M",
                  app.path("quarlox.log")])
        subprocess.run(["dd", "if=/dev/zero", f"of={app.path('filler')}", "bs=64k"], capture_output=True)

    def test_a_capture_that_cannot_enter_the_history_is_told_and_added_once_there_is_room(self):
        self.told_and_added(history=None)

    def test_the_same_with_a_history_of_only_unreadable_lines(self):
        # Lines that fill whole pages: the next line needs room of its own.
        self.told_and_added(history=("x" * 4095 + "\n") * 2)

    def told_and_added(self, history):
        app = self.make_app()
        os.makedirs(app.home)
        run_root(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", app.home])
        self.addCleanup(subprocess.run, ["umount", "-l", app.home], capture_output=True)
        shots = os.path.join(app.tmp, "shots")
        cs.write_settings(app.home, save_folder=shots)
        if history is not None:
            with open(app.path("history.jsonl"), "w") as f:
                f.write(history)
        app.start()
        self.fill(app)
        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 200, 200, 700, 500)
        [told] = app.wait_log(NOT_IN_HISTORY, after=at, timeout=30)
        [saved] = saved_pngs(shots)
        self.assertEqual(NOT_IN_HISTORY.match(told).group(1), saved)
        wait_for(lambda: visible_alerts(self.display), timeout=15, what="the alert window")
        shoot(self.display, "history-full-alert.png")
        close_alerts(self.display)
        self.assertNotIn(saved, recorded_paths(app))
        app.stop()

        os.remove(app.path("filler"))
        app.start()
        app.wait_log(r"^history has 1 captures", after=app.started)
        self.assertEqual(recorded_paths(app), {saved})
        app.stop()
        app.start()
        app.wait_log(r"^history has 1 captures", after=app.started)
        self.assertEqual(len([l for l in readable_lines(app) if "path" in l]), 1)
        app.stop()


class FolderSwappedMidSave(DisplayTest):
    def test_a_save_folder_swapped_for_a_link_mid_save_is_recorded_where_the_file_is(self):
        app = self.make_app()
        shots, moved, other = (os.path.join(app.tmp, name) for name in ("shots", "moved", "other"))
        os.makedirs(shots)
        os.makedirs(other)
        cs.write_settings(app.home, save_folder=shots)
        app.start()
        app.test_command("hold-delivery", "3000", answer=r"^deliveries hold for 3000 ms$")
        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 200, 200, 500, 400)
        app.wait_log(r"^delivery held for 3000 ms$", after=at)
        os.rename(shots, moved)
        os.symlink(other, shots)
        delivered = app.wait_log(r"^delivered 300x200 ", after=at)[0]
        saved = saved_pngs(moved)
        self.assertEqual(len(saved), 1, saved)
        self.assertEqual(saved_pngs(other), [])
        self.assertTrue(delivered.endswith(" " + saved[0]), (delivered, saved))
        self.assertEqual(recorded_paths(app), set(saved))
        cs.clipboard_picture(self.display, saved[0])
        self.assertEqual(visible_alerts(self.display), [])
