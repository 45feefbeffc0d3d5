"""The main road: a capture on a real X display, from the press to the PNG on
disk and on the clipboard."""

import os
import re
import tempfile
import time
import unittest

from harness import DisplayTest, wait_for
import alert_support
import capture_support as cs
from desktop_support import XClient


class CaptureTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-capture-")
        cls.pattern = cs.write_pattern(os.path.join(cls.files, "pattern.png"), 1920, 1080)
        cs.show_on_root(cls.display, cls.pattern)

    def start_app(self, **settings):
        app = self.make_app()
        cs.write_settings(app.home, **settings)
        app.start()
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        return app

    def begin(self, app, focused=False):
        """A session started by the hotkey; with `focused`, once its overlay has the focus."""
        overlay = cs.start_session(app, self.display)[0]
        if focused:
            cs.wait_focus(self.display, overlay, what="the focus on the overlay")

    def fixture(self, x, y, w, h, cls="FixtureApp", title="Fixture window"):
        client = XClient(self.display, "window", cls, title, w, h, x, y)
        self.addCleanup(client.stop)
        wait_for(lambda: "_NET_FRAME_EXTENTS(CARDINAL)" in
                 self.display.run(["xprop", "-id", str(client.window), "_NET_FRAME_EXTENTS"]).stdout,
                 what="the fixture's frame")
        self.display.run(["xdotool", "windowactivate", "--sync", str(client.window)])
        wait_for(lambda: cs.focused_window(self.display) == client.window, what="fixture focus")
        return client.window

    def frame_of(self, window):
        info = self.display.run(["xwininfo", "-id", str(window)]).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        w = int(re.search(r"Width:\s+(\d+)", info).group(1))
        h = int(re.search(r"Height:\s+(\d+)", info).group(1))
        ext = self.display.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"]).stdout
        left, right, top, bottom = map(int, re.findall(r"\d+", ext.split("=")[1]))
        return (x - left, y - top, w + left + right, h + top + bottom)

    def assert_same_as_pattern(self, png, x, y, w, h):
        self.assertEqual(cs.size_of(png), (w, h))
        expected = cs.crop(self.pattern, os.path.join(self.files, f"crop-{x}-{y}-{w}-{h}.png"), x, y, w, h)
        self.assertEqual(cs.differing_pixels(png, expected), 0, png)
        return expected

    def test_drag_delivers_the_exact_pixels_to_file_and_clipboard(self):
        app = self.start_app()
        self.begin(app, focused=True)
        freeze = app.wait_log(r"^freeze: grabbed \S+, overlays loaded \S+, \d+ windows to snap to$")
        self.assertEqual(len(freeze), 1)

        cs.drag(self.display, 101, 57, 801, 457)
        delivered = app.wait_log(r"^delivered 700x400 clipboard \S+, total \S+ .*\.png$")[0]
        cs.wait_overlays_gone(self.display)
        files = cs.screenshots(app)
        self.assertEqual(len(files), 1)
        self.assertTrue(delivered.strip().endswith(files[0]), (delivered, files))
        # The default template: date, time and the name of what is under the rectangle's centre.
        self.assertRegex(os.path.basename(files[0]), r"^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_Desktop\.png$")
        expected = self.assert_same_as_pattern(files[0], 101, 57, 700, 400)

        # The paste is the saved file's own bytes, offered as PNG only.
        with open(files[0], "rb") as f:
            saved = f.read()
        clip = os.path.join(self.files, "clipboard.png")
        with open(clip, "wb") as f:
            f.write(self.display.clipboard(saved, "image/png"))
        self.assertEqual(cs.differing_pixels(clip, expected), 0)
        targets = self.display.clipboard(target="TARGETS", check=lambda t: b"image/png" in t).decode().split()
        self.assertEqual([t for t in targets if "/" in t], ["image/png"])

        lines = wait_for(lambda: cs.history_lines(app), what="the history line")
        self.assertEqual(len(lines), 1)
        self.assertEqual((lines[0]["path"], lines[0]["app"], lines[0]["width"], lines[0]["height"]),
                         (files[0], "Desktop", 700, 400))
        thumb = app.path("thumbnails", f"{lines[0]['id']}.jpg")
        wait_for(lambda: os.path.exists(thumb), what="the thumbnail")

    def test_the_overlay_shows_the_frozen_screen_dimmed_around_a_held_drag(self):
        app = self.start_app()
        self.begin(app, focused=True)
        x0, y0, x1, y1 = 101, 57, 801, 457
        self.display.xdotool("mousemove", x0, y0)
        self.display.xdotool("mousedown", 1)
        for i in range(1, 5):
            self.display.xdotool("mousemove", x0 + (x1 - x0) * i // 4, y0 + (y1 - y0) * i // 4)
        line = 0xC2A2E9
        self.display.pixel(x0, 300, want=line)
        self.display.pixel(x1 - 1, y1 - 1, want=line)
        shot = os.path.join(self.files, "held.ppm")
        self.display.run(["import", "-window", "root", "-depth", "8", f"ppm:{shot}"], check=True, timeout=60)
        with open(shot, "rb") as f:
            data = f.read()
        magic, size, depth, pixels = data.split(b"\n", 3)
        self.assertEqual((magic, size, depth), (b"P6", b"1920 1080", b"255"))

        def mul(c, a):  # c * a / 255, rounded as the raster engine rounds it
            t = c * a
            return (t + (t >> 8) + 0x80) >> 8

        def pattern(x, y):
            return ((x + y) & 255, ((x >> 3) * 7 + y) & 255, ((y >> 2) ^ x) & 255)

        def dimmed(c):  # under #050309 at alpha 0x66
            return tuple(mul(s, 0x66) + mul(v, 0xFF - 0x66) for s, v in zip((5, 3, 9), c))

        wrong = []
        for y in list(range(0, 1080, 23)) + [y0 - 1, y0, y0 + 1, y1 - 2, y1 - 1, y1]:
            for x in list(range(0, 1920, 29)) + [x0 - 1, x0, x0 + 1, x1 - 2, x1 - 1, x1]:
                if 90 <= x < 300 and 20 <= y < y0:
                    continue  # the size label
                inside = x0 <= x < x1 and y0 <= y < y1
                on_line = inside and (x in (x0, x1 - 1) or y in (y0, y1 - 1))
                want = (0xC2, 0xA2, 0xE9) if on_line else pattern(x, y) if inside else dimmed(pattern(x, y))
                at = (y * 1920 + x) * 3
                got = tuple(pixels[at:at + 3])
                if got != want:
                    wrong.append((x, y, got, want))
        self.assertEqual(wrong[:5], [])
        self.display.xdotool("mousemove", x1, y1)
        at = app.mark()
        self.display.xdotool("mouseup", 1)
        app.wait_log(r"^delivered 700x400 ", after=at)
        cs.wait_overlays_gone(self.display)

    def test_click_on_a_window_delivers_its_frame_named_after_its_class(self):
        app = self.start_app(file_name="{window} {title}")
        window = self.fixture(300, 250, 500, 300, cls="FixtureApp", title="Report: draft/2")
        x, y, w, h = self.frame_of(window)
        screen = os.path.join(self.files, "screen-with-fixture.png")
        self.display.run(["import", "-window", "root", screen], timeout=60)
        self.begin(app)
        cs.click(self.display, x + w // 2, y + h // 2)
        app.wait_log(rf"^delivered {w}x{h} ")
        files = cs.screenshots(app)
        self.assertEqual([os.path.basename(f) for f in files], ["FixtureApp Report- draft-2.png"])
        expected = cs.crop(screen, os.path.join(self.files, "fixture-frame.png"), x, y, w, h)
        self.assertEqual(cs.differing_pixels(files[0], expected), 0)
        wait_for(lambda: cs.focused_window(self.display) == window, what="the focus back on the fixture")

    def test_click_on_the_bare_desktop_takes_the_whole_monitor(self):
        app = self.start_app(file_name="{window}")
        self.begin(app)
        at = app.mark()
        cs.click(self.display, 1500, 900)
        # A paste right after the release, while the picture may still be cut
        # and encoded, waits for it and gets the saved file's bytes.
        early = self.display.clipboard(target="image/png", check=lambda b: b.startswith(b"\x89PNG"))
        app.wait_log(r"^delivered 1920x1080 ", after=at)
        files = cs.screenshots(app)
        self.assertEqual([os.path.basename(f) for f in files], ["Desktop.png"])
        self.assert_same_as_pattern(files[0], 0, 0, 1920, 1080)
        with open(files[0], "rb") as f:
            self.assertEqual(early, f.read())

    def test_the_hotkey_is_taken_once_the_warm_up_is_done(self):
        app = self.start_app()
        messages = app.messages()
        warmed = [i for i, m in enumerate(messages) if re.match(r"^warmed up in \d+ ms$", m)]
        ready = [i for i, m in enumerate(messages) if m.startswith("ready, hotkey ")]
        self.assertEqual(len(warmed), 1, messages)
        self.assertLess(warmed[0], ready[0], messages)
        # The very first press after it opens a session like any other.
        self.begin(app, focused=True)
        self.display.xdotool("key", "Escape")
        cs.wait_overlays_gone(self.display)

    def test_a_press_before_the_warm_up_opens_its_session(self):
        app = self.make_app(env={"QUARLOX_TEST_WARM_UP_DELAY_MS": "4000"})
        cs.write_settings(app.home, file_name="{window}")
        app.start(wait_ready=False)
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        self.assertFalse([m for m in app.messages() if m.startswith("warmed up in ")])
        self.begin(app)
        cs.click(self.display, 1500, 900)
        app.wait_log(r"^delivered 1920x1080 ")
        self.assert_same_as_pattern(cs.screenshots(app)[0], 0, 0, 1920, 1080)
        cs.wait_overlays_gone(self.display)
        # The warm-up still comes, shows nothing, and the next press works as before.
        app.wait_log(r"^warmed up in \d+ ms$", timeout=20)
        wait_for(lambda: not cs.visible_overlays(self.display), timeout=5, what="no overlay after the warm-up")
        self.begin(app)
        self.display.xdotool("key", "Escape")
        cs.wait_overlays_gone(self.display)

    def test_grab_rect_reads_the_screen_pixels_cut_to_the_monitor(self):
        app = self.start_app()
        # (asked x, y, w, h) -> the part of the pattern it must read; None: off every monitor.
        cases = [((300, 200, 640, 360), (300, 200, 640, 360)),
                 ((1800, 1000, 400, 300), (1800, 1000, 120, 80)),
                 ((1920, 10, 50, 50), None)]
        for n, (asked, read) in enumerate(cases, 1):
            with self.subTest(asked=asked):
                out = os.path.join(self.files, f"grab-{n}.png")
                answer = (r"^grab-rect failed: finding the monitor: no monitor at that point$" if read is None
                          else rf"^grab-rect wrote {read[2]}x{read[3]}$")
                app.test_command("grab-rect", " ".join(map(str, asked)) + " " + out, answer=answer)
                if read is None:
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assert_same_as_pattern(out, *read)

    def test_ways_out_deliver_nothing_and_give_the_focus_back(self):
        app = self.start_app()
        wid = self.fixture(1300, 700, 300, 120)
        ways = {
            "escape": lambda: self.display.xdotool("key", "Escape"),
            "shift escape": lambda: self.display.xdotool("key", "shift+Escape"),
            "right click": lambda: cs.click(self.display, 200, 200, button=3),
            "second press": lambda: cs.press_hotkey(self.display),
        }
        for name, way_out in ways.items():
            with self.subTest(name):
                self.begin(app, focused=True)
                way_out()
                cs.wait_overlays_gone(self.display)
                wait_for(lambda: cs.focused_window(self.display) == wid, what="the focus back on the fixture")
        self.assertEqual(cs.screenshots(app), [])
        self.assertFalse([m for m in app.messages() if m.startswith("delivered")])

    def test_escape_and_a_second_press_end_a_session_after_another_window_takes_the_focus(self):
        app = self.start_app()
        ways = {"escape": lambda: self.display.xdotool("key", "Escape"),
                "second press": lambda: cs.press_hotkey(self.display)}
        for n, (name, way_out) in enumerate(ways.items(), start=1):
            with self.subTest(name):
                self.begin(app)
                thief = XClient(self.display, "window", "Thief", f"Focus thief {n}", 300, 200, 200, 200)
                self.addCleanup(thief.stop)
                self.display.run(["xdotool", "windowfocus", "--sync", str(thief.window)])
                wait_for(lambda: cs.focused_window(self.display) in cs.visible_overlays(self.display),
                         what="the overlay to take the focus back")
                way_out()
                cs.wait_overlays_gone(self.display)
                thief.stop()
        self.assertEqual(cs.screenshots(app), [])

    def test_right_click_during_a_drag_drops_only_the_drag(self):
        app = self.start_app()
        self.begin(app)
        self.display.xdotool("mousemove", 300, 300)
        self.display.xdotool("mousedown", 1)
        self.display.xdotool("mousemove", 500, 500)
        cs.click(self.display, 500, 500, button=3)
        self.display.xdotool("mouseup", 1)
        # A new drag after the release shows its outline only once the app has
        # handled the release, which the X server hands over first.
        self.display.xdotool("mousemove", 600, 600)
        self.display.xdotool("mousedown", 1)
        self.display.xdotool("mousemove", 700, 700)
        self.display.pixel(600, 650, want=0xC2A2E9)
        self.assertEqual(len(cs.visible_overlays(self.display)), 1)
        self.assertEqual(cs.screenshots(app), [])
        cs.click(self.display, 700, 700, button=3)  # drops that drag as well
        self.display.xdotool("mouseup", 1)
        cs.click(self.display, 500, 500, button=3)
        cs.wait_overlays_gone(self.display)
        self.assertEqual(cs.screenshots(app), [])

    def test_thin_drag_delivers_nothing_and_a_short_move_is_a_click(self):
        app = self.start_app(file_name="{window}")
        self.begin(app)
        cs.drag(self.display, 400, 400, 410, 402)  # 10 by 2: a drag, too thin to keep
        time.sleep(0.5)
        self.assertEqual(len(cs.visible_overlays(self.display)), 1, "the session goes on")
        self.assertEqual(cs.screenshots(app), [])
        cs.drag(self.display, 400, 400, 402, 402)  # under 4 points: a click
        app.wait_log(r"^delivered 1920x1080 ")
        self.assertEqual([os.path.basename(f) for f in cs.screenshots(app)], ["Desktop.png"])

    def test_same_stem_three_times_counts_up(self):
        app = self.start_app(file_name="same")
        for n in range(1, 4):
            self.begin(app)
            at = app.mark()
            cs.drag(self.display, 10 * n, 10, 10 * n + 50, 60)
            app.wait_log(r"^delivered 50x50 ", after=at)
            cs.wait_overlays_gone(self.display)
        names = sorted(os.path.basename(f) for f in cs.screenshots(app))
        self.assertEqual(names, ["same-2.png", "same-3.png", "same.png"])
        for n, name in ((1, "same.png"), (2, "same-2.png"), (3, "same-3.png")):
            folder = os.path.dirname(cs.screenshots(app)[0])
            self.assert_same_as_pattern(os.path.join(folder, name), 10 * n, 10, 50, 50)

    def test_unmakeable_folder_alerts_and_keeps_the_clipboard(self):
        blocker = os.path.join(self.files, "a-file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        app = self.start_app(save_folder=os.path.join(blocker, "shots"))
        self.begin(app)
        cs.drag(self.display, 600, 300, 640, 330)
        failed = app.wait_log(r"^delivery failed: ")[0]
        self.assertRegex(failed, r"^delivery failed: The screenshot is on your clipboard, but it could not be saved "
                                 r"\(creating screenshot folder: .+\)\.$")
        wait_for(lambda: alert_support.visible_alerts(self.display), what="the alert")
        alert_support.close_alerts(self.display)
        clip = os.path.join(self.files, "unsaved.png")
        with open(clip, "wb") as f:
            f.write(self.display.clipboard(target="image/png", check=lambda png: png.startswith(b"\x89PNG")))
        self.assertEqual(cs.size_of(clip), (40, 30))
        self.assertEqual(cs.screenshots(app), [])


if __name__ == "__main__":
    unittest.main()
