"""What Quarlox put on the clipboard outlives it under the clipboard manager
people run, xfce4-clipman: it keeps a copy of each new clipboard by itself
and offers that copy once the owner has gone."""

import os
import signal
import subprocess
import tempfile
import time

import capture_support as cs
from desktop_support import fixture_program
from harness import DisplayTest, end_process, wait_for
from paste_support import coloured_captures, pasting, press


class KeptByXfceClipman(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-clipman-")
        cls.pattern = cs.write_pattern(os.path.join(cls.files, "pattern.png"), 1920, 1080, seed=5)
        cs.show_on_root(cls.display, cls.pattern)

    def setUp(self):
        # A manager of its own per test, so that no copy from an earlier test is what a read finds.
        self.clipman = subprocess.Popen(["xfce4-clipman"], env=self.display.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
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
        self.app.test_command("paste-copy", "\t".join(files))
        self.app.wait_log(pasting(1, 3))
        for k in range(3):
            at = self.app.mark()
            press(self.display)
            cs.clipboard_picture(self.display, files[k])
            self.app.wait_log(pasting(k + 2, 3) if k < 2 else r"^pasted all 3 captures in the paste queue$", after=at)
        time.sleep(1)
        self.quit()
        cs.clipboard_picture(self.display, files[2])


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
        out = self.display.run([fixture_program(), "ask", *asked], timeout=30).stdout.splitlines()
        answers = {}
        for line in out:
            how, target, rest = line.split(" ", 2)
            # Property None, or a property named but never written: both refuse.
            answers[(how, target)] = "refused" if rest == "missing" else rest
        self.assertEqual(len(answers), 2 * len(asked), out)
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
