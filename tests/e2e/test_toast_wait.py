"""A toast stays on the screen for at least its whole time: the card is still
mapped when its time since the toast was shown has passed (4 s for a copied
link, 10 s for a failed upload)."""

import json
import time

from harness import DisplayTest, wait_for
from upload_support import Answer, FakeHost, seed_capture, start_loaded, write_settings

CAPTURE = 1765000000888
TOAST = "Quarlox toast"


class ToastStaysItsTime(DisplayTest):
    def last_on_screen(self, window):
        """Follows the card until it is unmapped; returns when it was last
        seen mapped (the time taken before the look that saw it)."""
        seen = None
        end = time.time() + 30
        while time.time() < end:
            at = time.time()
            if self.display.is_viewable(window):
                seen = at
            elif seen is not None:
                return seen
            time.sleep(0.002)
        raise AssertionError("the toast stayed on the screen")

    def test_a_toast_is_never_gone_before_its_time(self):
        host = FakeHost()
        self.addCleanup(host.stop)
        app = self.make_app(env={"QUARLOX_IMGUR_URL": host.url("/3/image")})
        write_settings(app, host="imgur", imgur_client_id="client")
        seed_capture(app, CAPTURE, name="wait.png")
        start_loaded(app)
        window = wait_for(lambda: self.display.windows_named(f"^{TOAST}$"), what="the toast window")[0]
        cases = [
            (Answer(200, json.dumps({"data": {"link": "https://i.example/w.png", "deletehash": "d"},
                                     "success": True})), r"^toast LinkCopied: ", 4.0),
            (Answer(400, json.dumps({"data": {"error": "no"}})), r"^toast UploadFailed: ", 10.0),
        ]
        for answer, line, wait in cases:
            with self.subTest(line):
                host.answer(answer)
                at = app.mark()
                app.test_command("upload", str(CAPTURE))
                app.wait_log(line, after=at, timeout=20)
                shown = app.logged_at(line)[-1]
                wait_for(lambda: self.display.is_viewable(window), what="the toast on screen")
                last = self.last_on_screen(window)
                self.assertGreaterEqual(last - shown, wait, f"the toast left {last - shown:.3f} s after it was shown")
                app.wait_log(r"^uploaded |^upload failed", after=at)


if __name__ == "__main__":
    import unittest
    unittest.main()
