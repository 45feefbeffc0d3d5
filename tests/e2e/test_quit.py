"""One quit request ends the app at once in every state: during a capture
session and during a delivery, with its quitting and closed lines, leaving
only whole pictures and no half-written file behind."""

import os
import signal
import subprocess
import tempfile
import unittest

from harness import DisplayTest
import capture_support as cs


class QuitTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-quit-")
        cs.show_on_root(cls.display, cs.write_pattern(os.path.join(cls.files, "pattern.png"), 1920, 1080))

    def start_app(self):
        app = self.make_app()
        cs.write_settings(app.home, file_name="quit")
        app.start()
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        return app

    def assert_quit_once(self, app):
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=20), 0)
        messages = [m.strip() for m in app.messages()]
        self.assertIn("the app is quitting", messages)
        self.assertEqual(messages[-1], "closed")

    def test_one_term_during_a_session_ends_the_app(self):
        app = self.start_app()
        cs.start_session(app, self.display)
        self.assert_quit_once(app)
        cs.wait_overlays_gone(self.display)

    def test_one_term_during_a_delivery_leaves_whole_pictures_only(self):
        # Held for less than the quit waits for deliveries: the picture is
        # finished; held for longer: the unfinished file is taken away.
        for hold, saved in ((1500, ["quit.png"]), (20000, [])):
            with self.subTest(hold=hold):
                app = self.start_app()
                app.test_command("hold-delivery", str(hold), answer=rf"^deliveries hold for {hold} ms$")
                cs.start_session(app, self.display)
                cs.drag(self.display, 100, 100, 500, 400)
                app.wait_log(rf"^delivery held for {hold} ms$")
                self.assert_quit_once(app)
                folder = app.path("Screenshots")
                left = sorted(name for _, _, names in os.walk(folder) for name in names)
                self.assertEqual(left, saved, "no hidden half-written file remains")
                for png in cs.screenshots(app):
                    subprocess.run(["identify", png], check=True, capture_output=True, timeout=30)


if __name__ == "__main__":
    unittest.main()
