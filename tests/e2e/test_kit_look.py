"""The kit on a 1440 x 900 display: a tap on the main window's title row
leaves the window where it is, a drag moves it; the History grid keeps its
cells' width with its scroll bar showing."""

import time
import unittest

from harness import DisplayTest, poll, wait_for
from main_window_support import Capture, centre, geometry, probe, wait_main_window, wait_page, write_history

ROW_PADDING = 14


class KitLook(DisplayTest):
    display_size = "1440x900x24"

    def open_app(self, captures):
        app = self.make_app()
        self.captures = write_history(app, captures)
        app.start(["--history"])
        app.wait_log(r"^history has \d+ captures")
        self.window = wait_main_window(app)
        wait_page(app, "History")
        return app

    def assert_stays(self, where, seconds):
        """The window's place holds for the whole time, read every 50 ms."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertEqual(geometry(self.display, self.window)[:2], where)
            time.sleep(0.05)

    def test_a_tap_on_the_title_row_moves_nothing_and_a_drag_moves_the_window(self):
        app = self.open_app([Capture(i, "#3366CC", title=f"t{i}") for i in range(3)])
        start = geometry(self.display, self.window)[:2]
        for name in ("title-bar-spacer", "title-bar-drag"):
            with self.subTest(area=name):
                x, y = centre(wait_for(lambda: probe(app, name)[0], what=f"the {name}"))
                self.display.xdotool("mousemove", x, y, "click", 1)
                # Moves after the release, with no button held, drag nothing.
                self.display.xdotool("mousemove", x + 150, y + 120)
                self.display.xdotool("mousemove", x + 260, y + 200)
                self.assert_stays(start, 1.0)
        # Past the drag distance with the button held, the window follows.
        x, y = centre(probe(app, "title-bar-spacer")[0])
        self.display.xdotool("mousemove", x, y, "mousedown", 1)
        self.display.xdotool("mousemove", x + 20, y)
        time.sleep(0.3)
        self.display.xdotool("mousemove", x + 140, y + 60)
        time.sleep(0.3)
        self.display.xdotool("mouseup", 1)
        wait_for(lambda: geometry(self.display, self.window)[0] - start[0] >= 100, what="the window to follow the drag")
        moved = geometry(self.display, self.window)[:2]
        self.display.xdotool("mousemove", x - 100, y + 150)
        self.assert_stays(moved, 0.5)

    def test_a_drag_moves_the_window_as_far_as_the_pointer(self):
        app = self.open_app([Capture(i, "#3366CC", title=f"t{i}") for i in range(3)])
        for name in ("title-bar-spacer", "title-bar-drag"):
            with self.subTest(area=name):
                start = geometry(self.display, self.window)[:2]
                x, y = centre(wait_for(lambda: probe(app, name)[0], what=f"the {name}"))
                self.display.xdotool("mousemove", x, y, "mousedown", 1)
                # Past the drag distance in small steps, then the rest of the way.
                for step in range(1, 13):
                    self.display.xdotool("mousemove", x + 5 * step, y + 5 * step)
                    time.sleep(0.02)
                time.sleep(0.2)
                self.display.xdotool("mouseup", 1)
                want = (start[0] + 60, start[1] + 60)
                poll(lambda: geometry(self.display, self.window)[:2], lambda at: at == want,
                     what=f"the window 60 x 60 px on from {start}")
                self.assert_stays(want, 0.3)

    def test_cells_keep_their_width_with_the_scroll_bar_showing(self):
        app = self.open_app([Capture(i, "#CC6633", title=f"t{i}") for i in range(40)])
        newest = self.captures[-3:][::-1]
        for width in (1180, 900, 734):
            with self.subTest(width=width):
                self.display.xdotool("windowsize", self.window, width, 780)
                wait_for(lambda: geometry(self.display, self.window)[2] == width, what="the new width")
                gx, _, gw, _ = wait_for(lambda: probe(app, "history-grid")[0], what="the grid")
                grid = int(0.46 * width + 0.5)
                columns = max(1, (grid - 2 * ROW_PADDING + 10) // 160)

                def row():
                    rects = [probe(app, f"history-cell-{c.id}")[0] for c in newest[:columns]]
                    ok = all(rects) and len({r[1] for r in rects}) == 1
                    return rects if ok else None

                rects = wait_for(row, what=f"the first row at {width} px")
                for r in rects:
                    self.assertGreaterEqual(r[2], 150, rects)
                # The cells span the grid's whole width: the bar takes none of it.
                last = rects[-1]
                self.assertLessEqual(abs(last[0] + last[2] + ROW_PADDING - (gx + gw)), 1, (rects, gx, gw))


if __name__ == "__main__":
    unittest.main()
