"""The drawing window on the real binary: opening it on a capture from the
history, drawing with the mouse, Save, Cancel, Escape, undo, the colour
picker, words, Upload, and saving while the window is gone."""

import glob
import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from capture_support import (clipboard_picture, differing_pixels, press_hotkey, size_of, visible_overlays,
                             write_pattern)
from capture_support import drag as drag_on_screen
from desktop_support import XClient
from harness import DisplayTest, poll, wait_for
from main_window_support import frame_extents
from upload_support import Answer, FakeHost

SMALL = 1765000000100   # 400 x 300
LARGE = 1765000000200   # 1920 x 1080
LINKED = 1765000000300  # 400 x 300 with a link
MIDDLE = 1765000000400  # 1200 x 800: fits the screen at 1:1
WINDOW = "^Quarlox drawing$"


def seed(app, capture_id, width, height, link=None, app_name="Files", title="notes.txt"):
    folder = os.path.join(app.tmp, "shots")
    os.makedirs(folder, exist_ok=True)
    path = write_pattern(os.path.join(folder, f"{capture_id}.png"), width, height, seed=capture_id % 7)
    os.makedirs(app.home, exist_ok=True)
    with open(app.path("history.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"id": capture_id, "path": path, "app": app_name, "title": title, "width": width,
                            "height": height}, separators=(",", ":")) + "\n")
        if link:
            f.write(json.dumps({"id": capture_id, "url": link}, separators=(",", ":")) + "\n")
    return path


def window_geometry(display, window):
    """(x, y, width, height) of a window's own area in root pixels."""
    out = display.run(["xwininfo", "-id", str(window)]).stdout
    value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def work_area(display):
    """The root window's _NET_WORKAREA: (x, y, width, height) of the first desktop."""
    out = display.run(["xprop", "-root", "_NET_WORKAREA"]).stdout
    return tuple(int(v) for v in re.search(r"= (\d+), (\d+), (\d+), (\d+)", out).groups())


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pixel(path, x, y):
    """The 0xRRGGBB of one pixel, read with ImageMagick."""
    out = subprocess.run(["convert", path, "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    m = re.search(r"#([0-9A-Fa-f]{6})", out)
    return int(m.group(1), 16)


class Drawing(DisplayTest):
    def start(self, env=None, settings=None, captures=((SMALL, 400, 300),)):
        app = self.make_app(env=env or {})
        os.makedirs(app.home, exist_ok=True)
        with open(app.path("settings.json"), "w") as f:
            json.dump(settings or {}, f)
        self.originals = {}
        for c in captures:
            self.originals[c[0]] = seed(app, *c)
        app.start()
        app.wait_log(r"^history has \d+ captures")
        return app

    def open(self, app, capture_id=SMALL):
        app.test_command("annotate", str(capture_id))
        window = wait_for(lambda: self.windows(), timeout=15, what="the drawing window")[0]
        wait_for(lambda: self.display.xdotool("getwindowfocus") == str(window), timeout=5,
                 what="the focus on the drawing window")
        return window

    def windows(self):
        out = self.display.run(["xdotool", "search", "--onlyvisible", "--name", WINDOW]).stdout.split()
        return [int(w) for w in out]

    def wait_closed(self):
        wait_for(lambda: not self.windows(), timeout=10, what="the drawing window to close")

    def centre(self, app, name):
        x, y, w, h, _ = app.probe(name)
        return x + w // 2, y + h // 2

    def click(self, app, name):
        x, y = self.centre(app, name)
        self.display.xdotool("mousemove", x, y)
        self.display.xdotool("click", 1)

    def choose(self, app, tool):
        """Clicks a tool and waits until the toolbar shows it: the size
        toggles come with the Text tool, and the canvas moves when they wrap."""
        self.click(app, tool)
        wait_for(lambda: (app.probe("S") is not None) == (tool == "Text"), what=f"the {tool} tool")

    def canvas_point(self, app, px, py, picture=(400, 300)):
        """The screen point of picture pixel (px, py): the picture fitted in the canvas and centred."""
        x, y, w, h, _ = app.probe("canvas")
        scale = min(w / picture[0], h / picture[1], 1)
        # The picture's top-left is on a whole pixel, halves rounded up.
        left, top = math.floor((w - picture[0] * scale) / 2 + 0.5), math.floor((h - picture[1] * scale) / 2 + 0.5)
        return round(x + left + px * scale), round(y + top + py * scale)

    def drag(self, app, p0, p1):
        x0, y0 = self.canvas_point(app, *p0)
        x1, y1 = self.canvas_point(app, *p1)
        self.display.xdotool("mousemove", x0, y0)
        self.display.xdotool("mousedown", 1)
        for i in range(1, 4):
            self.display.xdotool("mousemove", x0 + (x1 - x0) * i // 4, y0 + (y1 - y0) * i // 4)
        self.display.xdotool("mousemove", x1, y1)
        self.display.xdotool("mouseup", 1)

    def type_words(self, app, at, words):
        """The Text tool's click at picture pixel `at`, then the words typed."""
        self.choose(app, "Text")
        x, y = self.canvas_point(app, *at)
        self.display.xdotool("mousemove", x, y)
        self.display.xdotool("click", 1)
        if words:
            self.display.xdotool("type", words)

    def shots(self, app):
        return sorted(glob.glob(os.path.join(app.path("Screenshots"), "**", "*.png"), recursive=True))

    def history(self, app):
        with open(app.path("history.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def saved(self, app, after=0):
        """Waits for the first delivery after log position `after`; its file."""
        line = app.wait_log(r"^delivered \d+x\d+ clipboard ", after=after)[0]
        return re.search(r" (/.*\.png)$", line).group(1)

    def test_opens_once_sized_centred_and_focused(self):
        app = self.start(captures=((SMALL, 400, 300), (LARGE, 1920, 1080), (MIDDLE, 1200, 800)))
        # A picture that fits the screen opens at full size: the window is
        # the canvas and what the window draws around it. The window's frame,
        # title bar included, is centred in the work area.
        area = work_area(self.display)

        def centred(window):
            x, y, w, h = window_geometry(self.display, window)
            left, right, top, bottom = frame_extents(self.display, window)
            frame_x, frame_y, frame_w, frame_h = x - left, y - top, w + left + right, h + top + bottom
            return (top > 0 and abs(frame_x + frame_w / 2 - (area[0] + area[2] / 2)) <= 1 and
                    abs(frame_y + frame_h / 2 - (area[1] + area[3] / 2)) <= 1)

        fits_middle = lambda g: g[2] == 1228 and tuple(app.probe("canvas")[2:4]) == (1200, 800)
        for capture, fits in ((SMALL, lambda g: g[2:] == (620, 460)),
                              (LARGE, lambda g: g[2:] == (1780, 940)),
                              (MIDDLE, fits_middle)):
            with self.subTest(capture=capture):
                app.test_command("annotate", str(capture))
                app.test_command("annotate", str(capture))
                window = self.open(app, capture)
                wait_for(lambda: fits(window_geometry(self.display, window)) and centred(window), timeout=5,
                         what=f"the window in its place, not at {window_geometry(self.display, window)}"
                              f" in a frame of {frame_extents(self.display, window)}"
                              f" with a canvas of {app.probe('canvas')[2:4]}")
                wait_for(lambda: self.display.xdotool("getwindowfocus") == str(window), timeout=5,
                         what="the focus on the drawing window")
                time.sleep(0.5)  # room for a second window, were one to come
                self.assertEqual(len(self.windows()), 1)
                self.display.xdotool("key", "Escape")  # nothing drawn: one Escape closes
                self.wait_closed()
        app.test_command("annotate", "999", answer=r"^capture 999 is not in the history, so there is nothing to draw on$")
        os.remove(self.originals[SMALL])
        app.test_command("annotate", str(SMALL),
                         answer=rf"^could not open {re.escape(self.originals[SMALL])} to draw on it: reading the screenshot: ")
        self.assertEqual(self.windows(), [])
        self.assertEqual(self.shots(app), [])

    def test_a_window_destroyed_from_outside_is_made_again(self):
        app = self.start()
        first = self.open(app)
        self.display.xdotool("windowclose", first)  # destroys the X window under the app
        self.wait_closed()
        second = self.open(app)
        self.assertNotEqual(second, first)
        app.wait_log(rf"^the drawing window of capture {SMALL} was destroyed from outside, so a new one is made$")
        self.assertEqual(self.windows(), [second])

    def test_the_draw_button_opens_a_focused_window(self):
        app = self.start()
        press_hotkey(self.display)
        wait_for(lambda: visible_overlays(self.display), what="the overlay")
        drag_on_screen(self.display, 300, 200, 700, 500)
        app.wait_log(r"^delivered 400x300 clipboard ")
        try:
            wait_for(lambda: app.probe("preview-annotate"), timeout=5, what="the preview card's Draw button")
        except AssertionError:
            self.skipTest("this build has no preview card")
        self.click(app, "preview-annotate")
        window = wait_for(lambda: self.windows(), timeout=15, what="the drawing window")[0]
        wait_for(lambda: self.display.xdotool("getwindowfocus") == str(window), timeout=5,
                 what="the focus on the drawing window")

    def test_each_shape_saves_a_new_capture(self):
        app = self.start()
        original = read_bytes(self.originals[SMALL])
        for n, tool in enumerate(("Box", "Arrow", "Line", "Cover"), start=1):
            with self.subTest(tool=tool):
                self.open(app)
                self.choose(app, tool)
                self.drag(app, (40, 40), (200, 160))
                at = app.mark()
                self.click(app, "save")
                path = self.saved(app, after=at)
                self.wait_closed()
                self.assertEqual(len(self.shots(app)), n)
                line = self.history(app)[-1]
                self.assertEqual((line["app"], line["title"], line["width"], line["height"]),
                                 ("Files", "notes.txt", 400, 300))
                self.assertEqual(line["path"], path)
                self.assertEqual(size_of(path), (400, 300))
                clipboard_picture(self.display, path)
                self.assertNotEqual(differing_pixels(path, self.originals[SMALL]), 0)
                self.assertEqual(read_bytes(self.originals[SMALL]), original)
        self.assertNotIn("preview", " ".join(m for m in app.messages() if m.startswith("toast")))

    def test_nothing_is_saved_unless_asked(self):
        app = self.start()
        self.open(app)
        self.click(app, "save")  # nothing drawn
        self.wait_closed()
        self.open(app)
        self.drag(app, (10, 10), (100, 100))
        self.display.xdotool("key", "Escape")
        wait_for(lambda: app.probe("caption")[4] == "Escape again to throw this away.", what="the warning")
        self.assertEqual(len(self.windows()), 1)
        self.display.xdotool("key", "Escape")
        self.wait_closed()
        self.open(app)
        self.drag(app, (10, 10), (100, 100))
        self.click(app, "cancel")
        self.wait_closed()
        self.assertEqual(self.shots(app), [])
        self.assertEqual(len(self.history(app)), 1)
        self.assertNotIn("delivered", app.log())

    def test_a_double_click_lifts_words_out(self):
        app = self.start()
        self.open(app)
        self.type_words(app, (50, 60), "Hi")
        self.display.xdotool("key", "Return")
        x, y = self.canvas_point(app, 55, 68)
        self.display.xdotool("mousemove", x, y)
        self.display.xdotool("click", "--repeat", 2, "--delay", 60, 1)
        # The words are being typed again: Escape throws them away, and with
        # no marks left Save saves nothing.
        self.display.xdotool("key", "Escape")
        self.click(app, "save")
        self.wait_closed()
        self.assertNotIn("delivered", app.log())

    def test_undo_and_the_blue_swatch(self):
        app = self.start()
        self.open(app)
        self.choose(app, "Cover")
        self.click(app, "colour")
        self.assertEqual(wait_for(lambda: app.probe("picker-panel"), what="the picker")[2:4], (198, 252))
        self.click(app, "Blue")
        wait_for(lambda: app.probe("colour")[4] == "#5B9CF8", what="the blue colour")
        self.click(app, "colour")  # closes the picker
        wait_for(lambda: app.probe("picker-panel") is None, what="the picker to close")
        self.drag(app, (20, 20), (120, 100))
        self.drag(app, (200, 150), (300, 250))
        self.display.xdotool("key", "ctrl+z")
        # Asked for again while open, behind another window: the same window
        # comes forward with the focus, marks and all.
        window = self.windows()[0]
        other = XClient(self.display, "window", "FixtureApp", "Fixture window", 300, 200, 40, 40)
        self.addCleanup(other.stop)
        wait_for(lambda: "_NET_FRAME_EXTENTS(CARDINAL)" in
                 self.display.run(["xprop", "-id", str(other.window), "_NET_FRAME_EXTENTS"]).stdout,
                 what="the fixture's frame")
        self.display.run(["xdotool", "windowactivate", "--sync", str(other.window)])
        wait_for(lambda: self.display.xdotool("getwindowfocus") == str(other.window), what="the fixture's focus")
        app.test_command("annotate", str(SMALL))
        wait_for(lambda: self.display.xdotool("getwindowfocus") == str(window), timeout=5,
                 what="the focus back on the drawing window")
        self.assertEqual(self.windows(), [window])
        self.click(app, "save")
        path = self.saved(app)
        for x, y in ((20, 20), (70, 60), (119, 99)):
            self.assertEqual(pixel(path, x, y), 0x5B9CF8)
        for x, y in ((250, 200), (10, 10), (121, 101)):
            self.assertEqual(pixel(path, x, y), pixel(self.originals[SMALL], x, y), (x, y))

    def test_words_are_burnt_inside_their_box(self):
        app = self.start()
        self.open(app)
        self.type_words(app, (50, 60), "Hi")
        self.click(app, "save")
        path = self.saved(app)
        # The changed pixels: ImageMagick's difference, trimmed to its box.
        box = subprocess.run(["convert", path, self.originals[SMALL], "-compose", "difference", "-composite",
                              "-threshold", "0", "-format", "%@", "info:"],
                             capture_output=True, text=True, check=True, timeout=30).stdout
        w, h, bx, by = map(int, re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box.strip()).groups())
        # Words of width 3 x 5.5 = 16.5 px per em, from (50, 60).
        self.assertGreaterEqual(bx, 49)
        self.assertGreaterEqual(by, 59)
        self.assertLessEqual(bx + w, 50 + 30)
        self.assertLessEqual(by + h, 60 + 17)
        self.assertGreater(w * h, 20)
        self.assertNotIn("Some letters", app.log())

    def ink(self, picture, original):
        """The box (x0, y0, x1, y1) of the pixels where `picture` differs from `original`."""
        box = subprocess.run(["convert", picture, original, "-compose", "difference", "-composite",
                              "-threshold", "0", "-format", "%@", "info:"],
                             capture_output=True, text=True, check=True, timeout=30).stdout
        w, h, x, y = map(int, re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box.strip()).groups())
        return x, y, x + w, y + h

    def test_a_dead_key_accent_burns_as_the_accented_letter(self):
        self.display.run(["setxkbmap", "-layout", "us", "-variant", "intl"], check=True)
        self.addCleanup(lambda: self.display.run(["setxkbmap", "us"]))
        app = self.start(env={"QT_IM_MODULE": "compose"})
        burnt = []
        for keys in (["c", "a", "f", "dead_acute", "e"], None):
            self.open(app)
            at = app.mark()
            self.type_words(app, (50, 60), "" if keys else "caf\u00e9")
            if keys:
                self.display.xdotool("key", "--delay", "60", *keys)
            self.click(app, "save")
            burnt.append(self.saved(app, after=at))
            self.wait_closed()
        self.assertGreater(differing_pixels(burnt[0], self.originals[SMALL]), 20)
        self.assertEqual(differing_pixels(burnt[0], burnt[1]), 0)

    def test_the_screen_shows_what_is_burnt(self):
        app = self.start()
        window = self.open(app)
        # A window large enough for the picture at full size.
        self.display.xdotool("windowsize", window, 800, 600)
        wait_for(lambda: app.probe("canvas")[3] >= 300, what="a canvas of the picture's height")
        self.type_words(app, (60, 80), "Hi Wave")
        self.choose(app, "Box")  # commits the words: no frames
        x, y, w, h, _ = app.probe("canvas")
        # Where the canvas puts the picture: centred, halves rounded up.
        left, top = x + math.floor((w - 400) / 2 + 0.5), y + math.floor((h - 300) / 2 + 0.5)
        folder = tempfile.mkdtemp(prefix="drawing-screen-")
        self.addCleanup(shutil.rmtree, folder, True)
        screen = os.path.join(folder, "screen.png")
        time.sleep(0.5)  # the repaint after the tool change reaches the screen

        def screen_ink():
            self.display.run(["import", "-window", "root", "-crop", f"400x300+{left}+{top}", "+repage", screen],
                             check=True, timeout=30)
            return self.ink(screen, self.originals[SMALL])

        # Read until two pictures of the screen in a row agree: a loaded
        # machine may not have repainted yet.
        inks = [screen_ink()]
        on_screen = poll(lambda: inks.append(screen_ink()) or inks[-1], lambda ink: ink == inks[-2],
                         what="the words at rest on screen")
        self.click(app, "save")
        path = self.saved(app)
        burnt = self.ink(path, self.originals[SMALL])
        self.assertGreater(burnt[2] - burnt[0], 30)
        for a, b in zip(on_screen, burnt):
            self.assertLessEqual(abs(a - b), 1, (on_screen, burnt))

    def test_missing_letters_and_no_font(self):
        app = self.start()
        self.open(app)
        # A key of its own for U+4E2D: xdotool's passing remap of a spare key
        # can be undone before the app reads the key.
        self.display.run(["xmodmap", "-e", "keycode 200 = U4E2D"], check=True)
        self.type_words(app, (50, 60), "a")
        self.display.xdotool("key", "U4E2D")
        self.click(app, "save")
        self.saved(app)
        app.wait_log(r"^Some letters are not what you typed: this font does not have them\.$")
        app.wait_log(r"^toast WordsLost: ")
        app.cleanup()

        empty = tempfile.mkdtemp(prefix="fonts-")
        self.addCleanup(os.rmdir, empty)
        app = self.start(env={"QUARLOX_FONT_ROOT": empty})
        self.open(app)
        self.drag(app, (20, 20), (120, 100))
        self.choose(app, "Text")
        self.assertIsNone(app.probe("Sans"))  # no family without a file
        self.type_words(app, (200, 200), "Hi")
        self.click(app, "save")
        path = self.saved(app)
        app.wait_log(r"^The shapes were saved, but the words were not: no font to draw them with\.$")
        app.wait_log(r"^toast WordsLost: ")
        self.assertNotEqual(pixel(path, 20, 60), pixel(self.originals[SMALL], 20, 60))  # the box's left side
        for x, y in ((205, 205), (210, 210)):
            self.assertEqual(pixel(path, x, y), pixel(self.originals[SMALL], x, y))

    def test_cancel_while_finishing_still_delivers(self):
        empty = tempfile.mkdtemp(prefix="fonts-")
        self.addCleanup(os.rmdir, empty)
        app = self.start(env={"QUARLOX_FONT_ROOT": empty})
        app.test_command("annotate-hold")
        self.open(app)
        self.drag(app, (20, 20), (120, 100))
        self.type_words(app, (200, 200), "Hi")
        self.click(app, "save")
        wait_for(lambda: app.probe("caption")[4] == "Finishing...", what="Finishing...")
        self.click(app, "save")  # a second press starts nothing
        self.click(app, "cancel")
        self.wait_closed()
        self.assertEqual(self.shots(app), [])
        app.test_command("annotate-release")
        self.saved(app)
        app.wait_log(r"^The shapes were saved, but the words were not: no font to draw them with\.$")
        self.assertEqual(len(self.shots(app)), 1)
        self.assertNotIn("toast WordsLost", app.log())  # the window had gone

    def test_quitting_waits_for_a_burn(self):
        app = self.start()
        app.test_command("annotate-hold")
        self.open(app)
        self.drag(app, (20, 20), (120, 100))
        self.click(app, "save")
        wait_for(lambda: app.probe("caption")[4] == "Finishing...", what="Finishing...")
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(timeout=15), 0)
        self.assertEqual(len(self.shots(app)), 1)
        self.assertIn("delivered 400x300", app.log())

    def test_upload_with_and_without_marks(self):
        host = FakeHost()
        self.addCleanup(host.stop)
        link = "https://files.example/new.png"
        host.answer(Answer(200, link))
        app = self.start(env={"QUARLOX_CATBOX_URL": host.url("/api.php")}, settings={"host": "catbox"},
                         captures=((SMALL, 400, 300), (LINKED, 400, 300, "https://files.example/old.png")))
        self.open(app, SMALL)
        self.drag(app, (20, 20), (120, 100))
        self.click(app, "upload")
        path = self.saved(app)
        request = host.wait_requests(1)[0]
        self.assertEqual(request.method, "POST")
        png = read_bytes(path)
        self.assertIn(b"\r\nContent-Type: image/png\r\n\r\n" + png + b"\r\n--", request.body)
        self.display.clipboard(link.encode())

        self.open(app, LINKED)
        self.click(app, "upload")
        self.wait_closed()
        self.display.clipboard(b"https://files.example/old.png")
        app.wait_log(r"^toast LinkCopied: Link copied \| https://files.example/old.png$")
        self.assertEqual(len(host.requests), 1)
        self.assertEqual(len(self.shots(app)), 1)

        # Without marks and without a link, the capture drawn on is uploaded as it is.
        host.answer(Answer(200, "https://files.example/again.png"))
        self.open(app, SMALL)
        self.click(app, "upload")
        self.wait_closed()
        request = host.wait_requests(2)[1]
        self.assertIn(b"\r\n\r\n" + read_bytes(self.originals[SMALL]) + b"\r\n--", request.body)
        self.assertEqual(len(self.shots(app)), 1)


if __name__ == "__main__":
    unittest.main()
