"""The corner cards on a 1920x1080 screen with no panel: where each comes up
alone and stacked over the other, that only the card is shown, that they
never take the focus, and that a capture over them sees the desktop."""

import os
import subprocess
import tempfile

from harness import DisplayTest, poll, wait_for
import capture_support as cs
import cards_support as cards
from desktop_support import XClient

BACKGROUND = "#3366cc"


class CardPlacementTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = tempfile.mkdtemp(prefix="quarlox-cards-")
        cls.display.run(["xsetroot", "-solid", BACKGROUND])

    def slow_host_app(self, captures):
        """An app whose custom host holds every upload until the test ends."""
        return cards.held_upload_app(self, captures, glass="off")

    def fixture(self, x, y, w, h):
        client = XClient(self.display, "window", "FixtureApp", "Fixture window", w, h, x, y)
        self.addCleanup(client.stop)
        self.display.run(["xdotool", "windowactivate", "--sync", str(client.window)])
        wait_for(lambda: cards.focus(self.display) == (client.window, client.window), what="fixture focus")
        return client.window

    def assert_focus_on(self, window):
        self.assertEqual(cards.focus(self.display), (window, window))

    def test_cards_alone_and_stacked_never_take_the_focus(self):
        app = self.slow_host_app([1700000000001, 1700000000002])
        fixture = self.fixture(100, 100, 600, 400)

        # The preview alone.
        cards.capture(app, self.display, 150, 150, 550, 450)
        self.assertEqual(cards.wait_card(self.display, cards.PREVIEW), (1606, 854, 300, 228))
        self.assertEqual(cards.shape(self.display, cards.PREVIEW), "300x212+0+0")
        wait_for(lambda: cards.focus(self.display) == (fixture, fixture), what="the focus back on the fixture")
        self.display.xdotool("mousemove", 1756, 950)  # rests on the preview, which stays

        # A toast over the preview that is up.
        app.test_command("upload", "1700000000001")
        self.assertEqual(cards.wait_card(self.display, cards.TOAST), (1566, 784, 340, 78))
        self.assertEqual(cards.shape(self.display, cards.TOAST), "340x62+0+0")
        self.assert_focus_on(fixture)
        # A click on it (Uploading: it only hides) leaves the focus where it was.
        cs.click(self.display, 1736, 815)
        cards.wait_gone(self.display, cards.TOAST)
        self.assert_focus_on(fixture)
        self.display.xdotool("mousemove", 300, 700)
        cards.wait_gone(self.display, cards.PREVIEW, timeout=8)

        # The toast alone.
        app.test_command("upload", "1700000000002")
        self.assertEqual(cards.wait_card(self.display, cards.TOAST), (1566, 1004, 340, 78))
        self.assertEqual(cards.shape(self.display, cards.TOAST), "340x62+0+0")
        self.assert_focus_on(fixture)

        # A capture holds the Uploading toast and brings it back; the preview comes up above it.
        capture_id = cards.capture(app, self.display, 150, 150, 550, 450)
        self.assertEqual(cards.wait_card(self.display, cards.PREVIEW), (1606, 784, 300, 228))
        poll(lambda: cards.window_of(self.display, cards.TOAST), lambda toast: toast == (1566, 1004, 340, 78, True),
             what="the toast back in its place")
        wait_for(lambda: cards.focus(self.display) == (fixture, fixture), what="the focus back on the fixture")
        draw = app.probe("preview-annotate")
        cs.click(self.display, *cards.centre(draw))
        app.wait_log(rf"^drawing window asked for, capture {capture_id}$")
        # The drawing window it opens takes the focus; the card never does.
        drawing = wait_for(lambda: self.display.windows_named("^Quarlox drawing$"), what="the drawing window")[0]
        wait_for(lambda: cards.focus(self.display) == (drawing, drawing), what="the focus on the drawing window")

    def test_cards_stay_on_the_monitor_when_struts_leave_less_room_than_a_card(self):
        # A dock whose strut leaves the monitor 10 px at the right, or 1 px at
        # the bottom: the cards take the monitor's corner, wholly on it.
        struts = [("10 px at the right", "0, 1910, 0, 0, 0, 0, 0, 1079, 0, 0, 0, 0", 1700000000006),
                  ("1 px at the bottom", "0, 0, 0, 1079, 0, 0, 0, 0, 0, 0, 0, 1919", 1700000000007)]
        app = self.slow_host_app([capture for _, _, capture in struts])
        for what, strut, capture in struts:
            with self.subTest(what):
                dock = XClient(self.display, "window", "FixtureDock", "Fixture dock", 20, 20, 0, 0)
                self.display.run(["xprop", "-id", str(dock.window), "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set",
                                  "_NET_WM_STRUT_PARTIAL", strut], check=True)
                try:
                    cards.capture(app, self.display, 150, 150, 550, 450)
                    self.assertEqual(cards.wait_card(self.display, cards.PREVIEW), (1606, 854, 300, 228))
                    self.display.xdotool("mousemove", 1756, 950)  # rests on the preview, which stays
                    app.test_command("upload", str(capture))
                    self.assertEqual(cards.wait_card(self.display, cards.TOAST), (1566, 784, 340, 78))
                    self.display.run(["import", "-window", "root",
                                      os.path.join(self.files, f"struts-{what.replace(' ', '-')}.png")])
                finally:
                    dock.stop()
                    if cards.mapped(self.display, cards.TOAST):
                        cs.click(self.display, 1736, 815)  # an Uploading toast only hides
                        cards.wait_gone(self.display, cards.TOAST)
                    self.display.xdotool("mousemove", 300, 700)
                    cards.wait_gone(self.display, cards.PREVIEW, timeout=8)

    def test_a_capture_over_both_cards_sees_only_the_desktop(self):
        app = self.slow_host_app([1700000000003])
        cards.capture(app, self.display, 200, 200, 500, 400)
        cards.wait_card(self.display, cards.PREVIEW)
        self.display.xdotool("mousemove", 1756, 950)
        app.test_command("upload", "1700000000003")
        cards.wait_card(self.display, cards.TOAST)
        self.assertTrue(cards.mapped(self.display, cards.PREVIEW))

        shots = len(cs.screenshots(app))
        cs.start_session(app, self.display)
        cs.drag(self.display, 1500, 700, 1919, 1079)
        wait_for(lambda: len(cs.screenshots(app)) > shots, what="the capture file")
        newest = max(cs.screenshots(app), key=os.path.getmtime)
        app.wait_log(r"^delivered 419x379 ")
        w, h = cs.size_of(newest)
        self.assertEqual((w, h), (419, 379))
        solid = os.path.join(self.files, "solid.png")
        subprocess.run(["convert", "-size", f"{w}x{h}", f"xc:{BACKGROUND}", solid], check=True, timeout=30)
        self.assertEqual(cs.differing_pixels(newest, solid), 0)

    def test_an_overlay_and_both_cards_destroyed_from_outside_come_back(self):
        app = self.slow_host_app([1700000000004, 1700000000005])
        # An overlay on screen destroyed: the next press shows a new one, which captures.
        overlay = cs.start_session(app, self.display)[0]
        self.display.xdotool("windowclose", overlay)
        wait_for(lambda: not cs.visible_overlays(self.display), what="the overlay gone")
        at = app.mark()
        cards.capture(app, self.display, 150, 150, 550, 450)
        app.wait_log(r"^an overlay window was destroyed from outside", after=at)
        app.wait_log(r"^delivered 400x300 ", after=at)
        # The preview on screen destroyed: the next capture brings a new one up.
        cards.wait_card(self.display, cards.PREVIEW)
        self.display.close_windows_named(f"^{cards.PREVIEW}$")
        wait_for(lambda: not cards.mapped(self.display, cards.PREVIEW), what="the preview gone")
        cards.capture(app, self.display, 150, 150, 550, 450)
        self.assertEqual(cards.wait_card(self.display, cards.PREVIEW), (1606, 854, 300, 228))
        # The toast on screen destroyed: the next toast comes up on a new one.
        app.test_command("upload", "1700000000004")
        cards.wait_card(self.display, cards.TOAST)
        self.display.close_windows_named(f"^{cards.TOAST}$")
        wait_for(lambda: not cards.mapped(self.display, cards.TOAST), what="the toast gone")
        at = app.mark()
        app.test_command("upload", "1700000000005")
        app.wait_log(r"^the toast window was destroyed from outside, so a new one is made$", after=at)
        cards.wait_card(self.display, cards.TOAST)
