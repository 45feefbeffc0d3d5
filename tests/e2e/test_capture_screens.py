"""Captures on two monitors and at a scale of 2: the picture's pixels are the
screen's pixels."""

import os
import tempfile
import unittest

from harness import DisplayTest, poll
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

    def drag_and_compare(self, app, x0, y0, x1, y1):
        at = app.mark()
        cs.drag(self.display, x0, y0, x1, y1)
        w, h = x1 - x0, y1 - y0
        line = app.wait_log(rf"^delivered {w}x{h} ", after=at)[0]
        cs.wait_overlays_gone(self.display)
        got = line.strip().split(" ", 6)[-1]
        expected = cs.crop(self.pattern, os.path.join(self.files, f"crop-{x0}-{y0}.png"), x0, y0, w, h)
        self.assertEqual(cs.size_of(got), (w, h))
        self.assertEqual(cs.differing_pixels(got, expected), 0, got)


class TwoMonitorBase(Base):
    width = 3840

    @classmethod
    def setUpClass(cls):
        cls.display = cs.TwoMonitorDisplay().start()
        cls.files = tempfile.mkdtemp(prefix="quarlox-screens-")
        cls.pattern = cs.write_pattern(os.path.join(cls.files, "pattern.png"), cls.width, cls.height, seed=3)
        cs.show_on_root(cls.display, cls.pattern)


    def assert_overlays_cover_the_monitors(self, overlays, what="the overlays"):
        """Each overlay lies exactly over its monitor (polled: the window
        manager may still be placing them)."""
        want = [(0, 0, 1920, 1080), (1920, 0, 1920, 1080)]
        poll(lambda: sorted(cs.window_geometry(self.display, w) for w in overlays), lambda got: got == want,
             what=what)


class TwoMonitors(TwoMonitorBase):

    def test_one_overlay_per_monitor_and_a_drag_cuts_from_its_own_monitor(self):
        app = self.start_app(file_name="{window}")
        overlays = cs.start_session(app, self.display, overlays=2)
        poll(lambda: cs.focused_window(self.display), lambda focused: focused in overlays,
             what="the focus on an overlay")
        self.drag_and_compare(app, 2021, 101, 2621, 501)
        # A click on the second monitor's bare desktop takes that monitor whole.
        cs.start_session(app, self.display, overlays=2)
        at = app.mark()
        cs.click(self.display, 3000, 800)
        whole = app.wait_log(r"^delivered 1920x1080 ", after=at)[0].strip().split(" ", 6)[-1]
        expected = cs.crop(self.pattern, os.path.join(self.files, "second.png"), 1920, 0, 1920, 1080)
        self.assertEqual(cs.differing_pixels(whole, expected), 0)


class TwoScaledMonitors(TwoMonitorBase):
    """Both monitors at scale 2 from the X resources' Xft.dpi, and then at
    mixed scales: every session puts one overlay exactly over each monitor,
    and a click on either monitor's desktop saves that monitor."""

    def sessions(self, app):
        for n in range(4):
            self.assert_overlays_cover_the_monitors(cs.start_session(app, self.display, overlays=2), f"session {n + 1}")
            left = n % 2 == 0
            at = app.mark()
            cs.click(self.display, 700 if left else 2900, 900)
            line = app.wait_log(r"^delivered 1920x1080 ", after=at)[0]
            cs.wait_overlays_gone(self.display)
            expected = cs.crop(self.pattern, os.path.join(self.files, f"monitor-{n}.png"), 0 if left else 1920, 0,
                               1920, 1080)
            self.assertEqual(cs.differing_pixels(line.strip().split(" ", 6)[-1], expected), 0, f"session {n + 1}")

    def test_scale_two_from_the_x_resources(self):
        self.display.run(["xrdb", "-merge"], input="Xft.dpi: 192\n", check=True)
        self.addCleanup(self.display.run, ["xrdb", "-remove"])
        self.app_env = {"QT_FONT_DPI": ""}  # the harness's fixed font DPI would hide the resource
        self.sessions(self.start_app())

    def test_mixed_scales(self):
        self.app_env = {"QT_SCREEN_SCALE_FACTORS": "DUMMY0=1;DUMMY1=2"}
        self.sessions(self.start_app())


class MonitorChange(TwoMonitorBase):
    def test_the_overlays_follow_a_monitor_change_before_the_next_press(self):
        app = self.start_app()
        overlays = lambda: len(self.display.windows_named("^Quarlox overlay$"))
        cs.wait_for(lambda: overlays() == 2, what="an overlay per monitor")
        self.display.run(["xrandr", "--output", "DUMMY1", "--off"], check=True)
        cs.wait_for(lambda: overlays() == 1, what="one overlay for the monitor left, with no press")
        self.display.run(["xrandr", "--output", "DUMMY1", "--mode", "1920x1080", "--right-of", "DUMMY0"], check=True)
        cs.wait_for(lambda: overlays() == 2, what="an overlay per monitor again, with no press")
        self.assert_overlays_cover_the_monitors(cs.start_session(app, self.display, overlays=2))


class ScaleTwo(Base):
    app_env = {"QT_SCALE_FACTOR": "2"}

    def test_odd_pixels_are_exact_at_scale_two(self):
        app = self.start_app()
        cs.start_session(app, self.display)
        self.drag_and_compare(app, 101, 57, 801, 457)
        cs.start_session(app, self.display)
        self.drag_and_compare(app, 1003, 611, 1300, 1000)


class ScaleTwoFromTheXResources(Base):
    """A 4K screen at Xft.dpi 192: view points come in halves."""
    width, height = 3840, 2160
    display_size = "3840x2160x24"

    def test_a_drag_from_an_odd_pixel_takes_exactly_the_pixels_dragged_over(self):
        self.display.run(["xrdb", "-merge"], input="Xft.dpi: 192\n", check=True)
        self.addCleanup(self.display.run, ["xrdb", "-remove"])
        self.app_env = {"QT_FONT_DPI": ""}
        app = self.start_app()
        for x0, y0, x1, y1 in ((2701, 991, 2801, 1051), (1001, 3, 1400, 502), (100, 100, 403, 303)):
            cs.start_session(app, self.display)
            self.drag_and_compare(app, x0, y0, x1, y1)


class ScaleOneAndAHalf(Base):
    app_env = {"QT_SCALE_FACTOR": "1.5"}

    def test_the_selection_frame_is_equally_wide_on_every_side(self):
        app = self.start_app()
        cs.start_session(app, self.display)
        self.display.xdotool("mousemove", 301, 201)
        self.display.xdotool("mousedown", 1)
        # Out past the end and back: the frame of the larger rectangle must go.
        for x, y in ((500, 350), (1050, 750), (901, 601)):
            self.display.xdotool("mousemove", x, y)
        shot = os.path.join(self.files, "frame.rgb")
        frame_colour = bytes((0xC2, 0xA2, 0xE9))

        def runs(pixels):
            """Lengths of the runs of the frame's colour along a line of pixels."""
            out, n = [], 0
            for p in pixels + [None]:
                if p == frame_colour:
                    n += 1
                elif n:
                    out.append(n)
                    n = 0
            return out

        def widths():
            self.display.run(["import", "-window", "root", "-depth", "8", "rgb:" + shot], timeout=60)
            with open(shot, "rb") as f:
                data = f.read()
            px = lambda x, y: data[(y * 1920 + x) * 3:(y * 1920 + x) * 3 + 3]
            row = runs([px(x, 400) for x in range(200, 1200)])
            column = runs([px(600, y) for y in range(100, 900)])
            return row + column

        got = cs.wait_for(lambda: len(widths()) == 4 and widths(), what="the frame on screen")
        self.display.xdotool("mouseup", 1)
        app.wait_log(r"^delivered ")
        self.assertEqual(len(set(got)), 1, f"left, right, top, bottom: {got}")


if __name__ == "__main__":
    unittest.main()
