"""Retries of a busy host, and taking an Imgur upload down: the DELETE on the
wire, the gone line, and the failures."""

import unittest

from harness import DisplayTest
from upload_support import Answer, FakeHost, history_lines, seed_capture, start_loaded, write_settings

CLIENT_ID = "client-xyz"
CAPTURE = 1765000000900
LINK = "https://i.example/up.png"


class RetriesAndTakeDowns(DisplayTest):
    def setUp(self):
        self.host = FakeHost()
        self.addCleanup(self.host.stop)

    def imgur_app(self, delete="Del_code-1"):
        app = self.make_app(env={"QUARLOX_IMGUR_URL": self.host.url("/3/image")})
        write_settings(app, host="imgur", imgur_client_id=CLIENT_ID)
        seed_capture(app, CAPTURE, link=LINK, delete=delete)
        return start_loaded(app)

    def test_a_busy_host_gets_four_attempts_with_growing_waits(self):
        self.host.answer(*[Answer(503, "try later") for _ in range(4)])
        app = self.imgur_app()
        app.test_command("upload", str(CAPTURE))
        requests = self.host.wait_requests(4, timeout=40)
        gaps = [b.at - a.at for a, b in zip(requests, requests[1:])]
        for gap, least in zip(gaps, (1, 3, 8)):
            self.assertGreaterEqual(gap, least)
        app.wait_log(r"^upload failed: the host answered 503: try later$")
        app.wait_log(r"^toast UploadFailed: Upload failed, the screenshot was saved \| the host answered 503: try "
                     r"later$")
        self.assertEqual(app.messages().count("upload will retry: the host answered 503: try later"), 3)
        self.assertEqual(len(self.host.requests), 4)

    def test_take_down_sends_delete_and_records_the_gone_line(self):
        self.host.answer(Answer(200, '{"data":true,"success":true,"status":200}'))
        app = self.imgur_app()
        app.test_command("take-down", str(CAPTURE))
        req = self.host.wait_requests(1)[0]
        self.assertEqual((req.method, req.path), ("DELETE", "/3/image/Del_code-1"))
        self.assertEqual(req.header("Authorization"), f"Client-ID {CLIENT_ID}")
        self.assertEqual(req.body, b"")
        app.wait_log(rf"^the upload for capture {CAPTURE} was taken down$")
        app.wait_log(r"^toast TakenDown: Deleted from Imgur \| The link no longer works\. Your screenshot is still "
                     r"here\.$")
        self.assertEqual(history_lines(app)[-1], f'{{"id":{CAPTURE},"gone":true}}')
        log = app.log()
        self.assertNotIn(CLIENT_ID, log)
        self.assertNotIn("Del_code-1", log)

    def test_take_down_failures(self):
        sentence = ("Imgur has no upload with that delete code. If it was deleted some other way, the link kept "
                    "here is out of date.")
        cases = [
            (Answer(404, '{"data":{"error":"not found"}}'), sentence),
            (Answer(302, "", headers=[("Location", self.host.url("/elsewhere"))]), "Imgur answered 302: "),
        ]
        for answer, message in cases:
            with self.subTest(message=message):
                self.host.requests.clear()
                self.host.answer(answer)
                app = self.imgur_app()
                app.test_command("take-down", str(CAPTURE),
                                 answer="^could not take the upload down: " + _escape(message) + "$")
                app.wait_log("^toast StillUp: The upload is still up \\| " + _escape(message) + "$")
                self.assertEqual(len(self.host.requests), 1)  # a redirect is not followed
                self.assertFalse(any('"gone"' in line for line in history_lines(app)))
                app.cleanup()

    def test_take_down_without_a_delete_code_starts_nothing(self):
        app = self.imgur_app(delete=None)
        app.test_command("take-down", str(CAPTURE), answer=r"^take-down started: false$")
        self.assertEqual(self.host.requests, [])


def _escape(text):
    import re
    return re.escape(text)


if __name__ == "__main__":
    unittest.main()
