"""Pieces of the corner-card tests: where a card window is and what of it is
shown (xwininfo, its SHAPE extents), who has the focus, and a drag
capture."""

import re
import threading

from harness import poll, wait_for
import capture_support as cs
import upload_support as us

TOAST = "Quarlox toast"
PREVIEW = "Quarlox preview"


def window_of(display, name):
    """(x, y, w, h, mapped) of our window titled `name`, or None."""
    info = display.run(["xwininfo", "-name", name]).stdout
    if "Absolute upper-left X" not in info:
        return None
    num = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
    return (num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"), num("Height"),
            "IsViewable" in info)


def mapped(display, name):
    w = window_of(display, name)
    return bool(w and w[4])


def wait_card(display, name, timeout=10):
    """Waits until the card is mapped, done sliding in and at rest in its
    place on the screen; returns (x, y, w, h). A card waits mapped off the
    screen until it is revealed, and a loaded machine may leave it there,
    mapped and at rest in its shape, for seconds."""
    wait_for(lambda: mapped(display, name), timeout=timeout, what=f"{name} on screen")
    width, height = root_size(display)
    reads = []

    def at_rest_on_screen(now):
        (x, y, _, _, viewable), card_shape = now
        still = bool(reads) and reads[-1] == now  # the same on two reads in a row: it has stopped moving
        reads.append(now)
        if not (still and viewable and card_shape in ("340x62+0+0", "300x212+0+0")):
            return False
        # What the shape shows is on the screen (the window itself reaches
        # below the bottom edge by its shadow's room).
        w, h = map(int, card_shape.split("+")[0].split("x"))
        return x >= 0 and y >= 0 and x + w <= width and y + h <= height

    now = poll(lambda: (window_of(display, name) or (0, 0, 0, 0, False), shape(display, name)), at_rest_on_screen,
               timeout=max(timeout, 10), step=0.1, what=f"{name} at rest in its corner")
    return now[0][:4]


def root_size(display):
    info = display.run(["xwininfo", "-root"]).stdout
    return tuple(int(re.search(key + r":\s+(\d+)", info).group(1)) for key in ("Width", "Height"))


def wait_gone(display, name, timeout=5):
    wait_for(lambda: not mapped(display, name), timeout=timeout, what=f"{name} off the screen")


def shape(display, name):
    """The bounding SHAPE extents xwininfo gives, such as "340x62+0+0"."""
    m = re.search(r"Window shape extents:\s+(\S+)", display.run(["xwininfo", "-shape", "-name", name]).stdout)
    return m.group(1) if m else None


def focus(display):
    """(input focus, _NET_ACTIVE_WINDOW) as window ids."""
    focused = cs.focused_window(display)
    out = display.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]).stdout
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return focused, int(m.group(1), 16) if m else 0


def near(a, b, levels=2):
    return all(abs(((a >> s) & 255) - ((b >> s) & 255)) <= levels for s in (16, 8, 0))


def centre(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


def captures(app):
    return [line["id"] for line in cs.history_lines(app) if "path" in line]


def capture(app, display, x0, y0, x1, y1, overlays=1):
    """A drag capture (with an overlay on each of `overlays` monitors);
    returns the new capture's id once it is in the history."""
    seen = len(captures(app))
    cs.start_session(app, display, overlays=overlays)
    cs.drag(display, x0, y0, x1, y1)
    cs.wait_overlays_gone(display)
    return wait_for(lambda: captures(app)[-1] if len(captures(app)) > seen else None, what="the new capture")


def held_upload_app(test, captures, **settings):
    """An app (made by `test`) with the captures seeded, whose custom host
    holds every upload until the test ends; started and loaded."""
    app = test.make_app()
    host = us.FakeHost()
    release = threading.Event()
    test.addCleanup(host.stop)
    test.addCleanup(release.set)  # answered while the app still runs
    host.answer(*[us.Answer(200, '{"url": "https://i.example/x.png"}', hold=release) for _ in captures])
    for capture_id in captures:
        us.seed_capture(app, capture_id, name=f"{capture_id}.png")
    us.write_settings(app, host="custom", custom_url=host.url("/up"), custom_link_path="url", **settings)
    us.start_loaded(app)
    return app
