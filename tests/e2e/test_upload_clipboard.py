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

        press_hotkey(self.display)
        wait_for(lambda: visible_overlays(self.display), what="the overlay")
        drag(self.display, 200, 200, 420, 330)
        app.wait_log(r"^delivered 220x130 ")
        has_picture = lambda targets: "image/png" in targets.decode(errors="replace").split()
        self.display.clipboard(target="TARGETS", check=has_picture)

        hold.set()
        app.wait_log(rf"^toast Uploaded: Uploaded, click to copy \| {LINK}$")
        self.display.clipboard(target="TARGETS", check=has_picture)
        self.display.clipboard(check=lambda text: text != LINK.encode())
        self.assertFalse(any(m.startswith("toast LinkCopied") for m in app.messages()))


if __name__ == "__main__":
    import unittest
    unittest.main()
