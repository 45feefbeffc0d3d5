"""Palette PNGs in the history (a 1-bit one, as ImageMagick writes a picture
of one colour, and an 8-bit one) shown in their own colours in the History
page's picture pane and on the drawing window's canvas."""

import subprocess
import unittest

from harness import DisplayTest, poll, wait_for
from main_window_support import (Capture, centre, click_element, probe, shoot, wait_main_window, wait_page,
                                 wait_text, write_history)

TEAL, ORANGE, BLUE = "#33CCCC", "#CC6633", "#3366CC"
SIZE = (3200, 2000)  # shown at about a fifth in the pane


def near(colour, want, slack=12):
    return all(abs(int(colour[i:i + 2], 16) - int(want[i:i + 2], 16)) <= slack for i in (1, 3, 5))


def pixels(png, points):
    """The colours of some pixels of a picture file as '#RRGGBB', read at once."""
    spec = " ".join(f"%[hex:p{{{x},{y}}}]" for x, y in points)
    out = subprocess.run(["convert", png, "-depth", "8", "-format", spec, "info:"], capture_output=True, text=True,
                         check=True).stdout.split()
    return ["#" + v[:6].upper() for v in out]


def kind(path):
    return subprocess.run(["identify", "-format", "%[png:IHDR.bit-depth-orig] %[png:IHDR.color-type-orig]", path],
                          capture_output=True, text=True, check=True).stdout.strip()


class PalettePictures(DisplayTest):
    def sample(self, rect, picture):
        """Points a quarter and three quarters across the picture fitted in
        `rect`, a few pixels apart: a dither would show black or white."""
        x, y, w, h = rect
        scale = min(w / picture[0], h / picture[1])
        cx, cy = centre(rect)
        across = picture[0] * scale / 4
        return [[(round(cx + side * across) + d, cy + d) for d in (-3, 0, 1, 4)] for side in (-1, 1)]

    def wait_colours(self, app, name, left, right):
        rect = wait_for(lambda: probe(app, name)[0], what=f"the {name}")
        points = self.sample(rect, SIZE)

        def read():
            shot = shoot(self.display, app.tmp)
            return [pixels(shot, side) for side in points]

        poll(read, lambda got: all(near(c, left) for c in got[0]) and all(near(c, right) for c in got[1]),
             timeout=60, what=f"the {name} in {left} and {right}")

    def test_the_pane_and_the_canvas_show_palette_pictures_in_their_colours(self):
        app = self.make_app()
        one, eight = write_history(app, [Capture(0, TEAL, title="one", size=SIZE),
                                         Capture(1, ORANGE, title="eight", size=SIZE)])
        half = f"{SIZE[0] // 2}x{SIZE[1]}"
        subprocess.run(["convert", "-size", half, f"xc:{ORANGE}", "-size", half, f"xc:{BLUE}", "+append",
                        f"PNG8:{eight.path}"], check=True)
        self.assertEqual(kind(one.path), "1 3")  # bit depth, palette
        self.assertEqual(kind(eight.path), "8 3")
        # Grey thumbnails: only the picture itself shows the colours looked for.
        for c in (one, eight):
            subprocess.run(["convert", "-size", "480x300", "xc:#808080", app.path("thumbnails", f"{c.id}.jpg")],
                           check=True)
        app.start(["--history"])
        wait_main_window(app)
        wait_page(app, "History")
        for c, left, right in ((one, TEAL, TEAL), (eight, ORANGE, BLUE)):
            with self.subTest(c.title):
                click_element(app, f"history-cell-{c.id}")
                wait_text(app, "capture-title", c.title)
                self.wait_colours(app, "picture", left, right)
                app.test_command("annotate", str(c.id))
                self.wait_colours(app, "canvas", left, right)
                click_element(app, "cancel")
                wait_for(lambda: probe(app, "canvas")[0] is None, what="the drawing window to close")


if __name__ == "__main__":
    unittest.main()
