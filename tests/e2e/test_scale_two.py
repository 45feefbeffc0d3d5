"""At scale 2 (QT_SCALE_FACTOR=2): the main window's and the drawing
window's frames are centred on the primary display within a device pixel,
on one 4K screen and on two monitors; and the tray emblem on a dark tint2
panel on the second monitor stands out against it."""

import os
import tempfile

from harness import DisplayTest, poll, wait_for
import capture_support as cs
from main_window_support import Capture, frame_extents, geometry, wait_main_window, write_history
from tray_support import contrast, slot_colours, stop_tray_host

SCALE_TWO = {"QT_SCALE_FACTOR": "2", "QUARLOX_FEED_BASE": "https://127.0.0.1:9/"}


class Centred:
    """Both windows' frames centred on the primary display (`centre`, root pixels)."""

    centre = None

    def frame_centre(self, window):
        x, y, w, h = geometry(self.display, window)
        left, right, top, bottom = frame_extents(self.display, window)
        return (x - left) + (w + left + right) / 2, (y - top) + (h + top + bottom) / 2

    def assert_centred(self, window, what):
        cx, cy = self.centre
        seen = poll(lambda: self.frame_centre(window), lambda c: abs(c[0] - cx) <= 1 and abs(c[1] - cy) <= 1,
                    timeout=15, what=f"the {what}'s frame centred on ({cx}, {cy})")
        return seen

    def test_both_windows_open_centred_at_scale_two(self):
        app = self.make_app(env=SCALE_TWO)
        shots = write_history(app, [Capture(0, "#3366cc", title="wide", size=(700, 400))])
        app.start()
        app.test_command("main-window", "History")
        window = wait_main_window(app, timeout=30)
        self.assertNotEqual(frame_extents(self.display, window)[2], 0, "openbox gives the window a title bar")
        self.assert_centred(window, "main window")
        app.test_command("annotate", str(shots[0].id))
        drawing = wait_for(lambda: self.display.windows_named("^Quarlox drawing$"), timeout=30,
                           what="the drawing window")[0]
        self.assert_centred(drawing, "drawing window")
        self.display.run(["import", "-window", "root", os.path.join(self.pictures, f"{type(self).__name__}.png")])


class OneScreen(Centred, DisplayTest):
    display_size = "3840x2160x24"
    centre = (1920, 1080)
    pictures = os.environ.get("QUARLOX_E2E_PICTURES") or tempfile.mkdtemp(prefix="quarlox-scale-two-")


class TwoFourKMonitors(cs.TwoMonitorDisplay):
    """Two 3840x2160 monitors side by side (at scale 2 a 1920x1080 one holds
    no main window: its smallest height is more than 540 points)."""

    def start(self):
        super().start()
        # A reduced-blanking 30 Hz mode: within the dummy driver's pixel clock.
        self.run(["xrandr", "--newmode", "4k30", "262.75", "3840", "3888", "3920", "4000", "2160", "2163", "2168",
                  "2191", "+hsync", "-vsync"], check=True)
        for output in ("DUMMY0", "DUMMY1"):
            self.run(["xrandr", "--addmode", output, "4k30"], check=True)
        self.run(["xrandr", "--output", "DUMMY0", "--mode", "4k30"], check=True)
        self.run(["xrandr", "--output", "DUMMY1", "--mode", "4k30", "--right-of", "DUMMY0"], check=True)
        return self


class TwoMonitors(Centred, DisplayTest):
    centre = (1920, 1080)  # the primary monitor, the left one
    pictures = OneScreen.pictures

    @classmethod
    def setUpClass(cls):
        cls.display = TwoFourKMonitors().start()


TINT2 = """rounded = 0
border_width = 0
background_color = #1e1e1e 100
border_color = #000000 0
panel_items = S
panel_monitor = 2
panel_position = bottom right horizontal
panel_size = 240 40
panel_margin = 0 0
panel_padding = 8 0 8
panel_background_id = 1
systray_background_id = 0
systray_padding = 4 4 4
systray_icon_size = 24
panel_dock = 0
strut_policy = follow_size
"""


class TrayOnTheSecondMonitor(DisplayTest):
    pictures = OneScreen.pictures

    @classmethod
    def setUpClass(cls):
        cls.display = cs.TwoMonitorDisplay().start()

    def test_the_emblem_stands_out_on_a_dark_panel_on_the_second_monitor(self):
        config = os.path.join(tempfile.mkdtemp(prefix="quarlox-tint2-"), "tint2rc")
        with open(config, "w") as f:
            f.write(TINT2)
        host = self.display.start_process(["tint2", "-c", config])
        self.addCleanup(stop_tray_host, self.display, host)
        app = self.make_app(env=SCALE_TWO)
        cs.write_settings(app.home, theme="paper")  # light windows: the desktop's look is no help
        app.start()
        panel, emblem = poll(lambda: slot_colours(self.display, self.pictures, "tint2-second-monitor"),
                             lambda seen: seen is not None and contrast(*seen) >= 3, timeout=20,
                             what="the emblem standing out on the second monitor's panel")
        print(f"tint2 on the second monitor at scale 2: panel {panel}, emblem {emblem}, "
              f"contrast {contrast(panel, emblem):.2f}")
        self.assertEqual(panel, "#1E1E1E")


if __name__ == "__main__":
    import unittest
    unittest.main()
