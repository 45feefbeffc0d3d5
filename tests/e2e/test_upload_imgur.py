"""Re-uploading a saved capture to Imgur over HTTPS: the request on the wire,
the link on the clipboard, the link line in the history, the log and toasts."""

import json
import shutil
import tempfile
import unittest

from harness import DisplayTest
from upload_support import Answer, FakeHost, history_lines, multipart, seed_capture, start_loaded, write_settings

CLIENT_ID = "e2e-client-123"
CAPTURE = 1765000000123


class ImgurUpload(DisplayTest):
    def setUp(self):
        self.certs = tempfile.mkdtemp(prefix="quarlox-tls-")
        self.addCleanup(shutil.rmtree, self.certs, True)
        self.host = FakeHost(tls_dir=self.certs)
        self.addCleanup(self.host.stop)

    def app_for_host(self, trust=True):
        env = {"QUARLOX_IMGUR_URL": self.host.url("/3/image")}
        if trust:
            env["QUARLOX_TEST_CA_FILE"] = self.host.ca_file
        app = self.make_app(env=env)
        write_settings(app, host="imgur", imgur_client_id=f"  {CLIENT_ID} ")
        return app

    def test_upload_sends_the_file_and_puts_the_link_on_the_clipboard(self):
        app = self.app_for_host()
        _, png = seed_capture(app, CAPTURE, name="shot.png")
        link = "https://i.example/abc.png"
        self.host.answer(Answer(200, json.dumps({"data": {"link": link, "deletehash": "DelCode42"}, "success": True})))
        start_loaded(app)
        app.test_command("upload", str(CAPTURE))

        req = self.host.wait_requests(1)[0]
        self.assertEqual((req.method, req.path), ("POST", "/3/image"))
        self.assertEqual(req.header("Authorization"), f"Client-ID {CLIENT_ID}")
        self.assertEqual(req.header("User-Agent"), "Quarlox/0.2.7")
        self.assertIsNone(req.header("Expect"))
        self.assertIsNone(req.header("Accept"))
        boundary = req.boundary()
        self.assertRegex(boundary, r"^----quarlox[0-9a-f]+$")
        self.assertEqual(req.body, multipart(boundary, [("type", "file"), ("name", "shot.png")], "image", "shot.png",
                                             png))

        app.wait_log(rf"^uploaded shot\.png {link}$")
        app.wait_log(rf"^toast LinkCopied: Link copied \| {link}$")
        self.display.clipboard(link.encode())
        self.assertEqual(history_lines(app)[-1], f'{{"id":{CAPTURE},"url":"{link}","delete":"DelCode42"}}')

        messages = app.messages()
        self.assertIn("queued upload shot.png (1 in the queue)", messages)
        self.assertIn("toast Uploading: Uploading | Your link will land on the clipboard", messages)
        order = [m for m in messages if m.startswith(("queued upload", "uploaded", "toast Link"))]
        self.assertEqual([m.split(" ")[0] for m in order], ["queued", "uploaded", "toast"])
        log = app.log()
        self.assertNotIn(CLIENT_ID, log)
        self.assertNotIn("DelCode42", log)

    def test_a_certificate_the_app_does_not_trust_is_a_passing_failure(self):
        app = self.app_for_host(trust=False)
        seed_capture(app, CAPTURE)
        start_loaded(app)
        line = app.test_command("upload", str(CAPTURE), answer=r"^upload will retry: ")[0]
        self.assertNotIn(CLIENT_ID, line)
        self.assertEqual(self.host.requests, [])


if __name__ == "__main__":
    unittest.main()
