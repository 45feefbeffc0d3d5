"""The main window and its History page on a 1440 x 900 display: one window,
its place and size, the grid's columns, revealing a capture, search over the
words in the pictures, the filter menus, the copy actions, the keys, opening
a file, a capture whose file is gone, uploads, take-downs and word marks."""

import json
import os
import stat
import subprocess
import tempfile
import time
import unittest

from capture_support import clipboard_picture
from harness import DisplayTest, poll, wait_for
from main_window_support import (Capture, active_window, close_window, centre, click_element, frame_extents, geometry,
                                  main_windows, minimum_size, pixel, probe, shoot, text_of, wait_main_window,
                                  wait_page, wait_text, write_history)
from upload_support import FakeHost

L0 = "https://i.example/zero.png"
L1 = "https://i.example/one.png"
ACCENT = (0x7A, 0x45, 0xC2)  # the paper theme's accent


def fixture():
    return [
        Capture(0, "#FF0000", app="Files", title="t0", link=L0, text="the zebra crossing",
                words=[("zebra", 40, 20, 60, 10)]),
        Capture(1, "#00FF00", app="Mail", title="t1", link=L1, delete="del-1"),
        Capture(2, "#0000FF", app="Editor", title="t2"),
        Capture(3, "#FFFF00", app="Terminal", title="t3", text="Total: 42", words=[("Total:", 30, 40, 80, 20)]),
        Capture(4, "#FF00FF", app="Mail", title="t4"),
    ]


def close_to(colour, want, slack=24):
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return all(abs(a - w) <= slack for a, w in zip((r, g, b), want))


def rgb(hex_colour):
    return tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


class MainWindowCase(DisplayTest):
    """One display per class: a window manager that has seen other apps' windows
    come and go may hold the keyboard back from a new one."""
    display_size = "1440x900x24"

    def open_app(self, captures=None, args=("--history",), settings=None, env=None):
        app = self.make_app(env=env)
        self.captures = write_history(app, fixture() if captures is None else captures, settings)
        app.start(list(args))
        app.wait_log(r"^history has \d+ captures")
        self.window = wait_main_window(app)
        wait_page(app, "History")
        return app

    def cell(self, app, capture):
        return wait_for(lambda: probe(app, f"history-cell-{capture.id}")[0], what=f"the cell of {capture.title}")

    def select(self, app, capture, modifiers=None):
        rect = self.cell(app, capture)
        x, y = centre(rect)
        if modifiers:
            self.display.xdotool("keydown", modifiers)
        self.display.xdotool("mousemove", x, y, "click", 1)
        if modifiers:
            self.display.xdotool("keyup", modifiers)
        else:
            wait_text(app, "capture-title", capture.title)

    def assert_blobs(self, app, rows):
        """Each row of captures sits on one grid row, left to right, below the
        one before, each cell showing its capture's colour."""
        last_y = -1
        cells = []
        for row in rows:
            rects = [self.cell(app, c) for c in row]
            self.assertEqual(len({r[1] for r in rects}), 1, [c.title for c in row])
            self.assertEqual([r[0] for r in rects], sorted(r[0] for r in rects))
            self.assertGreater(rects[0][1], last_y)
            last_y = rects[0][1]
            cells += [(c, centre(r)) for c, r in zip(row, rects)]

        # The screen is read until every cell shows its picture: the paint
        # may come after the probe's answer.
        def colours():
            shot = shoot(self.display, app.tmp)
            return [(c.title, pixel(shot, x, y - 20)) for c, (x, y) in cells]
        poll(colours, lambda got: all(close_to(colour, rgb(c.colour)) for (c, _), (_, colour) in zip(cells, got)),
             what="each cell showing its capture's colour")

    def focus(self):
        # The window is active (checked where it matters); the X input focus
        # is set as well, since openbox may hold it back from a window that
        # no user event opened.
        wait_for(lambda: active_window(self.display) == self.window, what="the window to be active")
        time.sleep(0.3)  # past the window's own activation 80 ms after a show
        self.display.xdotool("windowfocus", "--sync", self.window)

    def key(self, *keys):
        self.focus()
        self.display.xdotool("key", *keys)

    def type_text(self, text):
        self.focus()
        self.display.xdotool("type", "--delay", "30", text)


class WindowTest(MainWindowCase):
    def test_one_window_centred_sized_and_in_columns(self):
        app = self.open_app()
        x, y, w, h = geometry(self.display, self.window)
        self.assertEqual((w, h), (1180, 780))
        left, right, top, bottom = frame_extents(self.display, self.window)
        frame_w, frame_h = w + left + right, h + top + bottom
        self.assertLessEqual(abs((x - left) - (1440 - frame_w) // 2), 1)
        self.assertLessEqual(abs((y - top) - (900 - frame_h) // 2), 1)
        self.assertEqual(minimum_size(self.display, self.window), (720, 460))
        wait_for(lambda: active_window(self.display) == self.window, what="the window to be active")
        wait_text(app, "history-count", "5 captures")
        # Newest first, three to a row at this width, each cell showing its picture.
        c0, c1, c2, c3, c4 = self.captures
        self.assert_blobs(app, [[c4, c3, c2], [c1, c0]])
        # Narrower: one column below 734 pixels, two from there.
        for width, rows in ((733, [[c4], [c3], [c2]]), (734, [[c4, c3], [c2, c1]])):
            self.display.xdotool("windowsize", self.window, width, 780)
            wait_for(lambda: geometry(self.display, self.window)[2] == width, what="the new width")
            wait_for(lambda: (self.cell(app, c4)[1] == self.cell(app, c3)[1]) == (width == 734), what=f"{width} px")
            self.assert_blobs(app, rows)
        # A second start brings the same window forward.
        self.display.xdotool("windowminimize", self.window)
        self.assertEqual(app.run_once().returncode, 0)
        wait_for(lambda: active_window(self.display) == self.window, what="the window back and active")
        self.assertEqual(main_windows(app), [self.window])

    def test_the_filters_bar_is_one_row_at_the_narrowest_window(self):
        app = self.open_app()
        wait_text(app, "history-count", "5 captures")
        self.display.xdotool("windowsize", self.window, 720, 780)
        wait_for(lambda: geometry(self.display, self.window)[2] == 720, what="the narrowest width")
        names = ["search"] + [f"filter-{m}" for m in range(4)]

        def one_row():
            rects = [probe(app, n)[0] for n in names]
            if not all(rects):
                return None
            top, bottom = rects[0][1], rects[0][1] + rects[0][3]
            return all(top <= y + h / 2 <= bottom for _, y, _, h in rects[1:]) and rects
        rects = wait_for(one_row, what="the search field and the four pills on one row")
        self.assertTrue(140 <= rects[0][2] <= 240, rects[0])

    def test_a_window_destroyed_from_outside_is_made_again(self):
        app = self.open_app(captures=[])
        self.display.xdotool("windowclose", self.window)  # destroys the X window under the app
        wait_for(lambda: not main_windows(app), what="the window gone")
        app.test_command("main-window", "History")
        window = wait_main_window(app)
        self.assertNotEqual(window, self.window)
        wait_page(app, "History")
        app.wait_log(r"^the main window was destroyed from outside, so a new one is made$")

    def test_an_empty_history_says_so(self):
        app = self.open_app(captures=[])
        wait_text(app, "history-empty", "Your screenshots will show up here.")
        self.assertIsNone(probe(app, "history-toolbar")[0])


class RevealTest(MainWindowCase):
    def test_show_reveals_a_capture_and_a_new_window_has_fresh_filters(self):
        captures = [Capture(i, "#%02X%02X80" % (i * 8, 255 - i * 8), app="Files", title=f"t{i}") for i in range(30)]
        captures[0].text = "the zebra crossing"
        app = self.open_app(captures=captures)
        oldest = captures[0]
        # From a closed window: it opens on History with the oldest selected and in view.
        close_window(self.display, self.window)
        wait_for(lambda: not main_windows(app), what="the window to close")
        app.test_command("main-window", f"History {oldest.id}")
        self.window = wait_main_window(app)
        wait_text(app, "capture-title", "t0")
        self.cell(app, oldest)
        # From Settings, another one.
        app.test_command("main-window", "Settings")
        wait_page(app, "Settings")
        app.test_command("main-window", f"History {captures[29].id}")
        wait_page(app, "History")
        wait_text(app, "capture-title", "t29")
        # A capture the search hides clears the filters.
        click_element(app, "history-grid")
        self.type_text("zebra")
        wait_text(app, "history-count", "1 of 30")
        app.test_command("main-window", f"History {captures[5].id}")
        wait_text(app, "history-count", "30 captures")
        wait_text(app, "capture-title", "t5")
        # A window opened again starts with no filters.
        self.type_text("zebra")
        wait_text(app, "history-count", "1 of 30")
        close_window(self.display, self.window)
        wait_for(lambda: not main_windows(app), what="the window to close")
        app.test_command("main-window", "none")
        self.window = wait_main_window(app)
        wait_text(app, "history-count", "30 captures")


class SearchTest(MainWindowCase):
    def test_search_the_words_in_pictures_and_the_filter_menus(self):
        app = self.open_app()
        wait_for(lambda: active_window(self.display) == self.window, what="the window to be active")
        self.type_text("zebra")
        wait_text(app, "history-count", "1 of 5")
        wait_text(app, "capture-title", "t0")
        # Letters taken back and typed again find what they found before.
        for _ in range(5):
            self.key("BackSpace")
        wait_text(app, "history-count", "5 captures")
        self.type_text("zeb")
        wait_text(app, "history-count", "1 of 5")
        self.type_text("xq")
        wait_text(app, "history-nothing", "Nothing matches.")
        click_element(app, "clear-filters-here")
        wait_text(app, "history-count", "5 captures")
        for pill, row, label, count in (("filter-2", "filter-row-1", "Mail", "2 of 5"),
                                        ("filter-3", "filter-row-1", "Uploaded", "2 of 5"),
                                        ("filter-0", "filter-row-5", "December 2025", "5 of 5"),
                                        ("filter-1", "filter-row-1", "Morning", "0 of 5")):
            click_element(app, pill)
            wait_for(lambda: probe(app, "filter-menu")[0], what=f"the menu of {pill}")
            self.assertEqual(text_of(app, row), label)
            click_element(app, row)
            wait_text(app, "history-count", count)
            self.assertIsNone(probe(app, "filter-menu")[0])
            self.assertEqual(text_of(app, pill), label)
            click_element(app, "clear-filters")
            wait_text(app, "history-count", "5 captures")


class ActionsTest(MainWindowCase):
    def test_copying_keys_opening_and_a_missing_file(self):
        bin_dir = tempfile.mkdtemp(prefix="quarlox-bin-")
        record = os.path.join(bin_dir, "runs.jsonl")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\npython3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' \"$@\" >> {record}\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), stat.S_IRWXU)
        app = self.open_app(env={"PATH": bin_dir + ":" + os.environ["PATH"],
                                 "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
        c0, c1, c2, c3, c4 = self.captures
        # Copy image: the file's pixels on the clipboard.
        self.select(app, c2)
        wait_text(app, "capture-title", "t2")
        click_element(app, "copy-image")
        wait_text(app, "history-notice", "Image copied")
        clipboard_picture(self.display, c2.path)
        # Copy link and copy text: the exact text.
        self.select(app, c1)
        click_element(app, "copy-link")
        self.display.clipboard(L1.encode())
        self.select(app, c0)
        click_element(app, "copy-text")
        self.display.clipboard(b"the zebra crossing")
        # Two picked captures copied as links: oldest first, one line break between.
        self.select(app, c1)
        self.select(app, c0, modifiers="ctrl")
        click_element(app, "picked-1")
        self.display.clipboard(f"{L0}\n{L1}".encode())
        # Several picked to the paste queue.
        click_element(app, "picked-0")
        notice = wait_for(lambda: text_of(app, "history-notice"), what="a notice")
        self.assertIn(notice, ("Copied 2 images. Each Ctrl+V pastes the next one.", "Could not copy the images"))
        # Down moves one row of three; Enter opens the file.
        self.select(app, c4)
        self.key("Down")
        wait_text(app, "capture-title", "t1")
        self.select(app, c2)
        self.key("Return")
        def runs():
            try:
                with open(record) as f:
                    return [json.loads(line) for line in f if line.strip()]
            except FileNotFoundError:
                return []

        wait_for(runs, what="xdg-open to run")
        self.assertEqual(runs(), [[c2.path]])
        # The file of a linked capture deleted: its thumbnail, the note, and only "Copy link".
        os.remove(c1.path)
        self.select(app, c1)
        wait_text(app, "capture-gone", "The original file is gone. This is its thumbnail.")
        self.assertIsNotNone(probe(app, "copy-link")[0])
        for gone in ("copy-image", "draw-on", "open-file", "upload"):
            self.assertIsNone(probe(app, gone)[0], gone)


class MenuKeysTest(MainWindowCase):
    def press(self, *keys):
        """Keys as the user's: to the window the click left active, with no
        focus request of our own that would wake the window's focus again."""
        wait_for(lambda: active_window(self.display) == self.window, what="the window to be active")
        self.display.xdotool("key", "--delay", "40", *keys)

    def test_the_page_keys_work_after_a_choice_in_each_menu(self):
        app = self.open_app()
        c0, c1, c2, c3, c4 = self.captures

        def open_capture_menu(capture):
            self.select(app, capture)
            x, y = centre(self.cell(app, capture))
            self.display.xdotool("mousemove", x, y, "click", 3)
            wait_for(lambda: probe(app, "capture-menu")[0], what="the capture menu")

        def typing_searches(count_after_escape):
            self.press("z", "e", "b")
            wait_text(app, "history-count", "1 of 5")
            self.press("Escape")
            wait_text(app, "history-count", count_after_escape)

        with self.subTest("a filter row"):
            self.select(app, c4)
            click_element(app, "filter-0")
            wait_for(lambda: probe(app, "filter-menu")[0], what="the date menu")
            click_element(app, "filter-row-5")
            wait_text(app, "history-count", "5 of 5")
            self.press("Right")
            wait_text(app, "capture-title", "t3")
            typing_searches("5 of 5")
            click_element(app, "clear-filters")
            wait_text(app, "history-count", "5 captures")
        with self.subTest("Copy link"):
            open_capture_menu(c1)
            click_element(app, "capture-row-1")
            self.display.clipboard(L1.encode())
            self.press("Right")
            wait_text(app, "capture-title", "t0")
            typing_searches("5 captures")
        with self.subTest("the first press of Delete from Imgur"):
            open_capture_menu(c1)
            click_element(app, "capture-row-5")
            wait_text(app, "capture-row-5", "Again: it stops working for everyone")
            self.press("Escape")
            wait_for(lambda: probe(app, "capture-menu")[0] is None, what="the menu to close")
            typing_searches("5 captures")
        self.press("ctrl+f")
        self.press("m", "a", "i", "l")
        wait_text(app, "history-count", "2 of 5")


class UploadTest(MainWindowCase):
    def test_uploads_need_a_second_press_over_ten_and_take_downs_two(self):
        host = FakeHost()
        self.addCleanup(host.stop)
        captures = fixture() + [Capture(5 + i, "#808080", app="Files", title=f"x{i}") for i in range(8)]
        app = self.open_app(captures=captures, env={"QUARLOX_IMGUR_URL": host.url("/3/image")},
                            settings={"host": "imgur", "imgur_client_id": "client-1"})
        # One capture: one POST to the loopback host.
        self.select(app, captures[2])
        click_element(app, "upload")
        host.wait_requests(1)
        # Eleven without a link picked: the first press only asks.
        click_element(app, "history-grid")
        self.key("ctrl+a")
        click_element(app, "picked-2")
        wait_text(app, "history-notice", "Press Upload again to upload all 11. Anyone with a link can see it.")
        time.sleep(1)
        self.assertEqual(len(host.requests), 1)
        click_element(app, "picked-2")
        wait_text(app, "history-notice", "Uploading 11")
        host.wait_requests(12, timeout=60)
        self.assertEqual(sum(1 for r in host.requests if r.method == "POST"), 12)
        # Take-down from the capture menu: the second press sends the DELETE.
        self.key("Escape")
        self.select(app, captures[1])
        x, y = centre(self.cell(app, captures[1]))
        self.display.xdotool("mousemove", x, y, "click", 3)
        wait_text(app, "capture-row-5", "Delete from Imgur")
        click_element(app, "capture-row-5")
        wait_text(app, "capture-row-5", "Again: it stops working for everyone")
        self.assertFalse([r for r in host.requests if r.method == "DELETE"])
        click_element(app, "capture-row-5")
        wait_for(lambda: [r for r in host.requests if r.method == "DELETE"], what="the DELETE")
        self.assertEqual([r.path for r in host.requests if r.method == "DELETE"], ["/3/image/del-1"])


class WordMarksTest(MainWindowCase):
    def test_matched_words_are_framed_on_the_picture(self):
        app = self.open_app()
        c3 = self.captures[3]
        self.select(app, c3)
        wait_text(app, "capture-title", "t3")

        def accent_pixels():
            px, py, pw, ph = probe(app, "picture")[0]
            shot = shoot(self.display, app.tmp)
            out = subprocess.run(["convert", shot, "-crop", f"{pw}x{ph}+{px}+{py}", "-depth", "8", "txt:-"],
                                 capture_output=True, text=True, check=True).stdout
            n = 0
            for line in out.splitlines()[1:]:
                at = line.find("#")
                if at >= 0 and close_to(line[at:at + 7], ACCENT, slack=12):
                    n += 1
            return n

        self.assertEqual(accent_pixels(), 0)
        self.type_text("total")
        wait_text(app, "history-count", "1 of 5")
        wait_for(lambda: accent_pixels() > 200, what="the frame around Total:")


if __name__ == "__main__":
    unittest.main()
