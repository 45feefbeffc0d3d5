"""What Quarlox put on the clipboard outlives it under the clipboard manager
people run, xfce4-clipman: it keeps a copy of each new clipboard by itself
and offers that copy once the owner has gone. A manager that does not answer
the app's ask holds a quit up only for the app's own wait."""

import os
import signal
import subprocess
import tempfile
import time

import capture_support as cs
from desktop_support import XClient, fixture_program
from harness import DisplayTest, end_process, poll, wait_for
from paste_support import SessionBus, coloured_captures, own_home, pasting, press


class KeptByXfceClipman(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-clipman-")
        cls.pattern = cs.write_pattern(os.path.join(cls.files, "pattern.png"), 1920, 1080, seed=5)
        cs.show_on_root(cls.display, cls.pattern)

    def setUp(self):
        # A manager of its own per test, so that no copy from an earlier test
        # is what a read finds; with a bus and a home of its own, where it keeps
        # its settings, so that neither a desktop's settings of the person
        # running the tests nor a bus it would launch for itself is in play.
        bus = SessionBus()
        self.addCleanup(bus.stop)
        home = own_home(tempfile.mkdtemp(prefix="clipman-", dir=self.files))
        self.clipman = subprocess.Popen(["xfce4-clipman"],
                                        env={**self.display.env, **home, "DBUS_SESSION_BUS_ADDRESS": bus.address},
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, self.clipman)
        wait_for(lambda: self.manager_owner() != 0, timeout=20, what="xfce4-clipman to own CLIPBOARD_MANAGER")
        self.app = self.make_app()
        cs.write_settings(self.app.home)
        self.app.start()
        self.app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")

    def manager_owner(self):
        out = self.display.run(["python3", "-c", OWNER_SCRIPT, "CLIPBOARD_MANAGER"]).stdout.strip()
        return int(out) if out.isdigit() else 0

    def quit(self):
        at = self.app.mark()
        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=30), 0)
        self.app.wait_log(r"^closed$", after=at)
        # The app's window is gone, so whatever answers now is the manager.
        wait_for(lambda: self.display.run(["python3", "-c", OWNER_SCRIPT, "CLIPBOARD"]).stdout.strip()
                 not in ("", "0"), timeout=10, what="the manager to take the clipboard")

    def test_a_capture_stays_on_the_clipboard_after_the_app_quits(self):
        cs.start_session(self.app, self.display)
        at = self.app.mark()
        cs.drag(self.display, 300, 200, 900, 650)
        self.app.wait_log(r"^delivered 600x450 clipboard \S+, total \S+ .*\.png$", after=at)
        saved = cs.screenshots(self.app)[0]
        cs.clipboard_picture(self.display, saved)
        # The manager takes its copy when the clipboard changes hands, not at once.
        time.sleep(1)
        self.quit()
        cs.clipboard_picture(self.display, saved)

    def test_the_last_capture_of_a_queue_stays_after_the_app_quits(self):
        files = coloured_captures(os.path.join(self.app.tmp, "captures"))
        self.app.test_command("paste-copy", "\t".join(files), answer=pasting(1, 3))
        for k in range(3):
            at = self.app.mark()
            press(self.display)
            cs.clipboard_picture(self.display, files[k])
            self.app.wait_log(pasting(k + 2, 3) if k < 2 else r"^pasted all 3 captures in the paste queue$", after=at)
        time.sleep(1)
        self.quit()
        cs.clipboard_picture(self.display, files[2])


class QuitPastAManagerThatDoesNotAnswer(DisplayTest):
    """A manager that owns CLIPBOARD_MANAGER but never answers the app's ask,
    or answers a window that is not the asker's, is asked once per quit; the
    process ends right after its "closed" line, with no second wait behind
    it (Qt's own clipboard asks the manager again and waits 5 s when it still
    owns the clipboard as it is torn down)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-silent-manager-")
        cs.show_on_root(cls.display, cs.write_pattern(os.path.join(cls.files, "pattern.png"), 1920, 1080, seed=6))

    def test_a_quit_asks_once_and_ends_after_its_own_wait(self):
        for mode in ("silent", "astray"):
            with self.subTest(manager=mode):
                manager = XClient(self.display, "manager", mode)
                self.addCleanup(manager.stop)
                app = self.make_app()
                cs.write_settings(app.home)
                app.start()
                app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
                cs.start_session(app, self.display)
                at = app.mark()
                cs.drag(self.display, 300, 200, 700, 500)
                app.wait_log(r"^delivered 400x300 clipboard ", after=at)
                at = app.mark()
                app.signal(signal.SIGTERM)
                wait_for(lambda: app.proc.poll() is not None, timeout=30, step=0.01, what="the app to end")
                ended = time.time()
                self.assertEqual(app.proc.returncode, 0)
                app.wait_log(r"^the clipboard manager did not answer within 2s$", after=at)
                manager.stop()
                self.assertEqual(manager.lines.count("asked"), 1, manager.lines)
                closed = app.logged_at(r"^closed$")[-1]
                self.assertLess(ended - closed, 2.0, "the process ends soon after its closed line")


class MultipleRequests(DisplayTest):
    def test_each_pair_is_answered_as_its_target_asked_alone(self):
        app = self.make_app()
        cs.write_settings(app.home)
        app.start()
        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 300, 200, 400, 280)
        app.wait_log(r"^delivered 100x80 clipboard ", after=at)
        asked = ["image/png", "TARGETS", "TIMESTAMP", "SAVE_TARGETS", "UTF8_STRING"]

        def ask():
            answers = {}
            for line in self.display.run([fixture_program(), "ask", *asked], timeout=30).stdout.splitlines():
                how, target, rest = (line.split(" ", 2) + ["", ""])[:3]
                # Property None, or a property named but never written: both refuse.
                answers[(how, target)] = "refused" if rest == "missing" else rest
            return answers

        # What the clipboard answers may lag behind the delivery's line: asked
        # until every answer is in and the picture is answered both ways.
        def picture(answers, how):
            return answers.get((how, "image/png"), "").startswith("image/png ")

        answers = poll(ask, lambda a: len(a) == 2 * len(asked) and picture(a, "alone") and picture(a, "multiple"),
                       timeout=30, step=0.2, what="the clipboard's answers to each target alone and in MULTIPLE")
        for target in asked:
            with self.subTest(target):
                self.assertEqual(answers[("multiple", target)], answers[("alone", target)])
        # The three the app lists and serves are answered, the others refused.
        self.assertRegex(answers[("alone", "image/png")], r"^image/png 8 \d+ 89504e470d0a1a0a")
        self.assertRegex(answers[("alone", "TARGETS")], r"^ATOM 32 20 ")
        self.assertRegex(answers[("alone", "TIMESTAMP")], r"^INTEGER 32 4 [0-9a-f]{8}$")
        self.assertNotEqual(answers[("alone", "TIMESTAMP")], "INTEGER 32 4 00000000")
        self.assertEqual(answers[("alone", "SAVE_TARGETS")], "refused")
        self.assertEqual(answers[("alone", "UTF8_STRING")], "refused")


# Prints the X id of a selection's owner (0 for none).
OWNER_SCRIPT = """
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(None))
print(x.XGetSelectionOwner(d, x.XInternAtom(d, sys.argv[1].encode(), 0)))
"""


if __name__ == "__main__":
    import unittest
    unittest.main()
