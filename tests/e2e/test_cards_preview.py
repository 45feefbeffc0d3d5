"""The preview card after a capture: its photo, its buttons found by the
element probe, the pointer keeping it up, the clicks and what each asks for;
an upload from it to a loopback host; and toasts that come from the tray."""

import json
import re
import subprocess
import threading
import time

from harness import DisplayTest, wait_for
import capture_support as cs
import cards_support as cards
from desktop_support import XClient
from tray_support import choose, start_tray_host, stop_tray_host, wait_icon
import upload_support as us
from main_window_support import close_window, main_windows, probe, wait_main_window, wait_page


class PreviewCardTest(DisplayTest):
    def start(self, **settings):
        app = self.make_app(env={"QUARLOX_FEED_BASE": "https://127.0.0.1:9/"})
        cs.write_settings(app.home, **settings)
        us.start_loaded(app)
        return app

    def white_fixture(self):
        client = XClient(self.display, "window", "FixtureApp", "Fixture window", 800, 500, 100, 100)
        self.addCleanup(client.stop)
        self.display.run(["xdotool", "windowactivate", "--sync", str(client.window)])
        wait_for(lambda: cs.focused_window(self.display) == client.window, what="fixture focus")
        return client.window

    def test_photo_buttons_hover_and_clicks(self):
        app = self.start(host="custom", custom_url="")
        self.white_fixture()
        capture_id = cards.capture(app, self.display, 300, 300, 700, 500)
        cards.wait_card(self.display, cards.PREVIEW)
        shown_at = time.monotonic()
        photo = app.probe("preview-photo")
        self.assertIsNotNone(photo)
        # The pointer goes onto the card at once: the card looks for it 6 s
        # after it came up, and the checks below are slow on a loaded
        # machine. The photo takes no pointer, so it looks the same.
        self.display.xdotool("mousemove", *cards.centre(photo))
        self.display.pixel(*cards.centre(photo), 0xFFFFFF)
        draw, upload = app.probe("preview-annotate"), app.probe("preview-upload")
        self.assertEqual(draw[4], "Draw")
        self.assertEqual(upload[4], "Upload")
        for box in (draw, upload):
            self.assertTrue(1606 <= box[0] and box[0] + box[2] <= 1906 and 854 + 174 <= box[1] < 854 + 212, box)

        # The pointer on the card keeps it up past 6 s; moved away, it goes at the next check.
        time.sleep(max(0.0, 9.0 - (time.monotonic() - shown_at)))
        self.assertTrue(cards.mapped(self.display, cards.PREVIEW))
        self.display.xdotool("mousemove", 400, 700)
        cards.wait_gone(self.display, cards.PREVIEW, timeout=3)

        # A click on the card opens History on the capture.
        capture_id = cards.capture(app, self.display, 300, 300, 700, 500)
        cards.wait_card(self.display, cards.PREVIEW)
        cs.click(self.display, *cards.centre(app.probe("preview-photo")))
        window = wait_main_window(app)
        wait_page(app, "History")
        wait_for(lambda: probe(app, f"history-cell-{capture_id}")[0], what="the capture in the grid")
        cards.wait_gone(self.display, cards.PREVIEW)
        close_window(self.display, window)
        wait_for(lambda: not main_windows(app), what="the main window to close")

        # Draw and Upload do their own job only.
        capture_id = cards.capture(app, self.display, 300, 300, 700, 500)
        cards.wait_card(self.display, cards.PREVIEW)
        cs.click(self.display, *cards.centre(app.probe("preview-annotate")))
        app.wait_log(rf"^drawing window asked for, capture {capture_id}$")
        cards.wait_gone(self.display, cards.PREVIEW)
        capture_id = cards.capture(app, self.display, 300, 300, 700, 500)
        cards.wait_card(self.display, cards.PREVIEW)
        cs.click(self.display, *cards.centre(app.probe("preview-upload")))
        # A custom host without an address: the toast says so, and its click opens Settings.
        app.wait_log(r"^toast UploadNotSetUp: Upload isn't set up, click to fix \| ")
        self.assertEqual(main_windows(app), [])
        toast = cards.wait_card(self.display, cards.TOAST)
        cs.click(self.display, toast[0] + 170, toast[1] + 31)
        wait_main_window(app)
        wait_page(app, "Settings")
        cards.wait_gone(self.display, cards.TOAST)

    def test_upload_from_the_preview_puts_the_link_on_the_clipboard(self):
        host = us.FakeHost()
        self.addCleanup(host.stop)
        link = "https://cdn.example/p/1.png"
        answered = threading.Event()
        host.answer(us.Answer(200, json.dumps({"data": {"link": link}}), hold=answered))
        app = self.start(host="custom", custom_url=host.url("/up"), custom_link_path="data.link")
        self.addCleanup(answered.set)
        capture_id = cards.capture(app, self.display, 200, 200, 520, 440)
        cards.wait_card(self.display, cards.PREVIEW)
        cs.click(self.display, *cards.centre(app.probe("preview-upload")))
        req = host.wait_requests(1)[0]
        self.assertEqual((req.method, req.path), ("POST", "/up"))
        self.assertIsNotNone(req.boundary())
        path = [line["path"] for line in cs.history_lines(app) if line.get("id") == capture_id][0]
        with open(path, "rb") as f:
            png = f.read()
        self.assertEqual(req.body, us.multipart(req.boundary(), [], "file", path.rsplit("/", 1)[1], png))
        app.wait_log(r"^toast Uploading: Uploading \| Your link will land on the clipboard$")
        cards.wait_card(self.display, cards.TOAST)
        answered.set()
        app.wait_log(rf"^toast LinkCopied: Link copied \| {re.escape(link)}$")
        self.display.clipboard(link.encode())
        toast = cards.wait_card(self.display, cards.TOAST)
        # Another program takes the clipboard; a click on the card copies the link again.
        other = self.display.start_process(["xclip", "-selection", "clipboard", "-i", "-loops", "1"],
                                           stdin=subprocess.PIPE)
        other.stdin.write(b"something else")
        other.stdin.close()
        self.display.clipboard(b"something else")
        cs.click(self.display, toast[0] + 170, toast[1] + 31)
        self.display.clipboard(link.encode())
        cards.wait_gone(self.display, cards.TOAST)

    def test_check_for_updates_against_a_dead_feed_says_so_on_the_card(self):
        tray = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, tray)
        app = self.start()
        wait_icon(self.display)
        self.display.xdotool("mousemove", 960, 540)
        choose(self.display, "Check for updates")
        app.wait_log(r"^toast CheckFailed: Could not check for updates \| ")
        self.assertEqual(cards.wait_card(self.display, cards.TOAST, timeout=20), (1566, 1004, 340, 78))
