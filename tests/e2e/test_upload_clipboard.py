"""An upload's link goes to the clipboard only while no newer capture has
taken it: a capture made while the host holds its answer keeps the picture
on the clipboard, and the link's toast is then the not-copied kind."""

import json
import threading

from capture_support import drag, press_hotkey, visible_overlays
from harness import DisplayTest, wait_for
from upload_support import Answer, FakeHost, seed_capture, start_loaded, write_settings

CAPTURE = 1765000000777
LINK = "https://i.example/held.png"


def has_picture(targets):
    return "image/png" in targets.decode(errors="replace").split()


def capture_to_the_clipboard(display, app):
    """A drag capture whose picture is then on the clipboard."""
    press_hotkey(display)
    wait_for(lambda: visible_overlays(display), what="the overlay")
    at = app.mark()
    drag(display, 200, 200, 420, 330)
    app.wait_log(r"^delivered 220x130 ", after=at)
    display.clipboard(target="TARGETS", check=has_picture)


class NewerCaptureKeepsTheClipboard(DisplayTest):
    def test_link_of_an_older_upload_does_not_replace_a_newer_capture(self):
        host = FakeHost()
        self.addCleanup(host.stop)
        hold = threading.Event()
        self.addCleanup(hold.set)
        host.answer(Answer(200, json.dumps({"data": {"link": LINK, "deletehash": "d"}, "success": True}), hold=hold))
        app = self.make_app(env={"QUARLOX_IMGUR_URL": host.url("/3/image")})
        write_settings(app, host="imgur", imgur_client_id="client")
        seed_capture(app, CAPTURE, name="older.png")
        start_loaded(app)

        app.test_command("upload", str(CAPTURE))
        host.wait_requests(1)  # the host now holds its answer

        capture_to_the_clipboard(self.display, app)

        hold.set()
        app.wait_log(rf"^toast Uploaded: Uploaded, click to copy \| {LINK}$")
        self.display.clipboard(target="TARGETS", check=has_picture)
        self.display.clipboard(check=lambda text: text != LINK.encode())
        self.assertFalse(any(m.startswith("toast LinkCopied") for m in app.messages()))


class ReuploadsAreCountedAtTheRequest(DisplayTest):
    def test_six_reuploads_and_a_capture_made_meanwhile(self):
        host = FakeHost()
        self.addCleanup(host.stop)
        hold = threading.Event()
        self.addCleanup(hold.set)
        links = [f"https://i.example/again{i}.png" for i in range(6)]
        host.answer(*[Answer(200, json.dumps({"data": {"link": link, "deletehash": "d"}, "success": True}),
                             hold=hold if i == 0 else None) for i, link in enumerate(links)])
        app = self.make_app(env={"QUARLOX_IMGUR_URL": host.url("/3/image")})
        write_settings(app, host="imgur", imgur_client_id="client")
        ids = [CAPTURE + i for i in range(6)]
        for i, capture_id in enumerate(ids):
            seed_capture(app, capture_id, name=f"again{i}.png")
        start_loaded(app)

        at = app.mark()
        for capture_id in ids:
            app.test_command("upload", str(capture_id))
        # Every request is counted and shown at once, while the host still
        # holds the first answer.
        queued = app.wait_log(r"^queued upload again\d\.png \(\d in the queue\)$", after=at, count=6)
        self.assertEqual(queued, [f"queued upload again{i}.png ({i + 1} in the queue)" for i in range(6)])
        app.wait_log(r"^toast Uploading: Uploading \| 6 in the queue$", after=at)
        host.wait_requests(1)
        self.assertFalse(any(m.startswith("uploaded ") for m in app.messages()))

        capture_to_the_clipboard(self.display, app)

        hold.set()
        app.wait_log(r"^uploaded again5\.png ", after=at, timeout=30)
        more = ["  \u00b7  5 more uploading", "  \u00b7  4 more uploading", "  \u00b7  3 more uploading",
                "  \u00b7  2 more uploading", "  \u00b7  1 more uploading", ""]
        app.wait_log(rf"^toast Uploaded: Uploaded, click to copy \| {links[5]}$", after=at)
        finished = [m for m in app.messages()[at:] if m.startswith(("toast Uploaded", "toast LinkCopied"))]
        self.assertEqual(finished, [f"toast Uploaded: Uploaded, click to copy{m} | {link}" for m, link in zip(more, links)])
        # The newer capture keeps its picture on the clipboard.
        self.display.clipboard(target="TARGETS", check=has_picture)
        self.display.clipboard(check=lambda text: text not in [link.encode() for link in links])


if __name__ == "__main__":
    import unittest
    unittest.main()
