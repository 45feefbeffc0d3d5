"""Captures on two monitors and at a scale of 2: the picture's pixels are the
screen's pixels."""

import os
import tempfile
import unittest

from harness import DisplayTest
import capture_support as cs


class Base(DisplayTest):
    width, height = 1920, 1080
    app_env = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-screens-")
        cls.pattern = cs.write_pattern(os.path.join(cls.files, "pattern.png"), cls.width, cls.height, seed=3)
        cs.show_on_root(cls.display, cls.pattern)

    def start_app(self, **settings):
        app = self.make_app(env=self.app_env)
        cs.write_settings(app.home, **settings)
        app.start()
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        return app

    def drag_and_compare(self, app, x0, y0, x1, y1, count=1):
        cs.drag(self.display, x0, y0, x1, y1)
        w, h = x1 - x0, y1 - y0
        line = app.wait_log(rf"^delivered {w}x{h} ", count=count)[-1]
        cs.wait_overlays_gone(self.display)
        got = line.strip().split(" ", 6)[-1]
        expected = cs.crop(self.pattern, os.path.join(self.files, f"crop-{x0}-{y0}.png"), x0, y0, w, h)
        self.assertEqual(cs.size_of(got), (w, h))
        self.assertEqual(cs.differing_pixels(got, expected), 0, got)


class TwoMonitors(Base):
    width = 3840

    @classmethod
    def setUpClass(cls):
        cls.display = cs.TwoMonitorDisplay().start()
        cls.files = tempfile.mkdtemp(prefix="quarlox-screens-")
        cls.pattern = cs.write_pattern(os.path.join(cls.files, "pattern.png"), cls.width, cls.height, seed=3)
        cs.show_on_root(cls.display, cls.pattern)

    def test_one_overlay_per_monitor_and_a_drag_cuts_from_its_own_monitor(self):
        app = self.start_app(file_name="{window}")
        cs.press_hotkey(self.display)
        app.wait_log(r"^visible after \d", count=2)
        overlays = cs.visible_overlays(self.display)
        self.assertEqual(len(overlays), 2)
        self.assertIn(cs.focused_window(self.display), overlays)
        self.drag_and_compare(app, 2021, 101, 2621, 501)
        # A click on the second monitor's bare desktop takes that monitor whole.
        cs.press_hotkey(self.display)
        app.wait_log(r"^visible after \d", count=4)
        cs.click(self.display, 3000, 800)
        whole = app.wait_log(r"^delivered 1920x1080 ")[0].strip().split(" ", 6)[-1]
        expected = cs.crop(self.pattern, os.path.join(self.files, "second.png"), 1920, 0, 1920, 1080)
        self.assertEqual(cs.differing_pixels(whole, expected), 0)


class ScaleTwo(Base):
    app_env = {"QT_SCALE_FACTOR": "2"}

    def test_odd_pixels_are_exact_at_scale_two(self):
        app = self.start_app()
        cs.press_hotkey(self.display)
        app.wait_log(r"^visible after \d")
        self.assertEqual(len(cs.visible_overlays(self.display)), 1)
        self.drag_and_compare(app, 101, 57, 801, 457)
        cs.press_hotkey(self.display)
        app.wait_log(r"^visible after \d", count=2)
        self.drag_and_compare(app, 1003, 611, 1300, 1000, count=1)


if __name__ == "__main__":
    unittest.main()
