"""The desktop as people set it up: two monitors with a panel at the bottom
of the first (trayer under openbox, i3bar under i3, neither telling a work
area that fits each monitor). The corner cards stand inside the first
monitor's visible frame, as far above the panel as they stand above the
screen's bottom without one; and the drawing window opens centred on the
primary monitor while the machine is busy, from the History page and from
the preview card."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import end_process, poll, wait_for
import capture_support as cs
import cards_support as cards
from main_window_support import Capture, centre, frame_extents, geometry, probe, wait_main_window, wait_page, \
    wait_text, write_history

PANEL = 32
# Where the cards stand on a 1920x1080 monitor with no panel (the corner
# tests' places): the bottom of each window lies this far above the screen's.
PREVIEW_GAP = 1080 - (854 + 228)
TOAST_GAP = 1080 - (1004 + 78)


def strut_bottom(display, name_or_class):
    """The bottom strut of the mapped panel window whose class holds the text."""
    tree = display.run(["xwininfo", "-root", "-tree"]).stdout
    for line in tree.split("\n"):
        m = re.match(r"\s*(0x[0-9a-f]+) .*\((\"[^)]*\")\)", line)
        if m and name_or_class in m.group(2):
            out = display.run(["xprop", "-id", m.group(1), "_NET_WM_STRUT_PARTIAL"]).stdout
            values = re.findall(r"\d+", out.split("=", 1)[1]) if "=" in out else []
            if len(values) == 12 and int(values[3]) > 0:
                return int(values[3])
    return None


class PanelDisplay(cs.TwoMonitorDisplay):
    """Two monitors and a window manager; `panel()` starts the panel."""

    def stop(self):
        super().stop()
        shutil.rmtree(getattr(self, "config_folder", ""), ignore_errors=True)


def openbox_with_trayer():
    display = PanelDisplay().start()
    trayer = display.start_process(["trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel",
                                    "--width", "300", "--height", str(PANEL), "--heighttype", "pixel",
                                    "--SetDockType", "true", "--SetPartialStrut", "true", "--monitor", "0"])
    poll(lambda: strut_bottom(display, "trayer"), lambda b: b == PANEL, what="trayer's strut")
    return display, trayer


def i3_with_i3bar():
    folder = tempfile.mkdtemp(prefix="quarlox-i3-")
    config = os.path.join(folder, "config")
    with open(config, "w") as f:
        f.write("# i3 config file (v4)\nfont pango:DejaVu Sans 10\nbar {\n  position bottom\n  output DUMMY0\n}\n")
    display = PanelDisplay(window_manager_argv=["i3", "-c", config])
    display.config_folder = folder
    display.start()
    return display, poll(lambda: strut_bottom(display, "i3bar"), lambda b: b is not None and b > 0,
                         what="i3bar's strut")


class CardsAbovePanel:
    """The cards on the first monitor with the panel at its bottom."""

    def test_the_cards_stand_above_the_panel(self):
        # The panel's own depth: the work area the window manager tells (if
        # any) spans both monitors and says nothing about the first alone.
        bottom = 1080 - self.panel
        app = cards.held_upload_app(self, [1700000000001], glass="off")
        cards.capture(app, self.display, 150, 150, 550, 450, overlays=2)  # the pointer ends on the first monitor
        self.assertEqual(cards.wait_card(self.display, cards.PREVIEW), (1606, bottom - PREVIEW_GAP - 228, 300, 228))
        self.display.xdotool("mousemove", 300, 700)
        cards.wait_gone(self.display, cards.PREVIEW, timeout=8)
        app.test_command("upload", "1700000000001")
        self.assertEqual(cards.wait_card(self.display, cards.TOAST), (1566, bottom - TOAST_GAP - 78, 340, 78))
        self.display.run(["import", "-window", "root", os.path.join(self.pictures, f"{type(self).__name__}-toast.png")])


class CardsTest(unittest.TestCase):
    pictures = os.environ.get("QUARLOX_E2E_PICTURES") or tempfile.mkdtemp(prefix="quarlox-panels-")

    def make_app(self, **kw):
        from harness import App
        app = App(self.display, **kw)
        self.addCleanup(app.cleanup)
        return app


class OpenboxTrayer(CardsAbovePanel, CardsTest):
    @classmethod
    def setUpClass(cls):
        cls.display, cls.trayer = openbox_with_trayer()
        cls.panel = PANEL

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()


class I3Bar(CardsAbovePanel, CardsTest):
    @classmethod
    def setUpClass(cls):
        cls.display, cls.panel = i3_with_i3bar()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()


class BusyLoops:
    """Busy loops on every core, each ended by its own id."""

    def __init__(self):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 4)]

    def stop(self):
        for p in self.procs:
            end_process(p, timeout=5)


# openbox without decorations: the place that centres the window is the one
# Qt gives a native window made without a place, so a window that goes up
# without a position of its own is seen at once (openbox then puts it
# beside the main window).
NO_DECORATIONS = """<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <placement><policy>Smart</policy></placement>
  <applications><application class="*"><decor>no</decor></application></applications>
</openbox_config>
"""


class DrawingCentred(CardsTest):
    @classmethod
    def setUpClass(cls):
        cls.config_folder = tempfile.mkdtemp(prefix="quarlox-openbox-")
        config = os.path.join(cls.config_folder, "rc.xml")
        with open(config, "w") as f:
            f.write(NO_DECORATIONS)
        cls.display = PanelDisplay(window_manager_argv=["openbox", "--sm-disable", "--config-file", config]).start()
        cls.display.start_process(["trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel",
                                   "--width", "300", "--height", str(PANEL), "--heighttype", "pixel",
                                   "--SetDockType", "true", "--SetPartialStrut", "true", "--monitor", "0"])
        poll(lambda: strut_bottom(cls.display, "trayer"), lambda b: b == PANEL, what="trayer's strut")

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()
        shutil.rmtree(cls.config_folder, ignore_errors=True)

    def drawing_windows(self):
        out = self.display.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox drawing$"]).stdout.split()
        return [int(w) for w in out]

    def assert_centred_on_the_primary_monitor(self, window):
        def frame():
            x, y, w, h = geometry(self.display, window)
            left, right, top, bottom = frame_extents(self.display, window)
            return x - left, y - top, w + left + right, h + top + bottom

        def centred(f):
            x, y, w, h = f
            return abs(x + w / 2 - 960) <= 1 and abs(y + h / 2 - 540) <= 1

        poll(frame, centred, what="the drawing window's frame centred on the primary monitor")
        hints = self.display.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"]).stdout
        self.assertRegex(hints, r"(user|program) specified location")

    def close_drawing(self, window):
        self.display.run(["xdotool", "windowactivate", "--sync", str(window), "key", "Escape"])
        wait_for(lambda: not self.drawing_windows(), timeout=15, what="the drawing window to close")

    def test_the_drawing_window_opens_centred_under_load(self):
        app = self.make_app()
        shots = write_history(app, [Capture(0, "#3366cc", title="wide", size=(1002, 725)),
                                    Capture(1, "#cc6633", title="short", size=(780, 120))])
        loops = BusyLoops()
        self.addCleanup(loops.stop)
        app.start()
        app.test_command("main-window", "History")
        wait_main_window(app, timeout=30)
        wait_page(app, "History", timeout=30)
        for capture in shots:
            with self.subTest(entry="the History page", capture=capture.title):
                rect = wait_for(lambda: probe(app, f"history-cell-{capture.id}")[0], timeout=30,
                                what=f"the cell of {capture.title}")
                self.display.xdotool("mousemove", *centre(rect), "click", 1)
                # The Draw button of the capture clicked, not of the one before it.
                wait_text(app, "capture-title", capture.title, timeout=30)
                draw = wait_for(lambda: probe(app, "draw-on")[0], timeout=30, what="the Draw button")
                at = app.mark()
                self.display.xdotool("mousemove", *centre(draw), "click", 1)
                app.wait_log(rf"^drawing window asked for, capture {capture.id}$", after=at, timeout=30)
                window = wait_for(self.drawing_windows, timeout=30, what="the drawing window")[0]
                self.assert_centred_on_the_primary_monitor(window)
                self.close_drawing(window)
        with self.subTest(entry="the test build's annotate command"):
            app.test_command("annotate", str(shots[0].id))
            window = wait_for(self.drawing_windows, timeout=30, what="the drawing window")[0]
            self.assert_centred_on_the_primary_monitor(window)
            self.close_drawing(window)
        with self.subTest(entry="the preview card"):
            capture_id = cards.capture(app, self.display, 150, 150, 550, 450, overlays=2)
            cards.wait_card(self.display, cards.PREVIEW, timeout=30)
            at = app.mark()
            cs.click(self.display, *cards.centre(app.probe("preview-annotate", timeout=30)))
            app.wait_log(rf"^drawing window asked for, capture {capture_id}$", after=at, timeout=30)
            window = wait_for(self.drawing_windows, timeout=30, what="the drawing window")[0]
            self.assert_centred_on_the_primary_monitor(window)
            self.display.run(["import", "-window", "root", os.path.join(self.pictures, "drawing.png")])


if __name__ == "__main__":
    unittest.main()
