"""Catbox and the custom host on the wire, their failure texts, Imgur's 401,
an empty client ID, and a capture whose file has gone."""

import json
import os
import unittest

from harness import DisplayTest
from upload_support import Answer, FakeHost, history_lines, multipart, seed_capture, start_loaded, write_settings

CAPTURE = 1765000000500


class HostUploads(DisplayTest):
    def setUp(self):
        self.host = FakeHost()
        self.addCleanup(self.host.stop)

    def app_with(self, **settings):
        app = self.make_app(env={"QUARLOX_IMGUR_URL": self.host.url("/3/image"),
                                 "QUARLOX_CATBOX_URL": self.host.url("/user/api.php")})
        write_settings(app, **settings)
        return app

    def upload(self, app, name="shot.png"):
        _, png = seed_capture(app, CAPTURE, name=name)
        start_loaded(app)
        app.test_command("upload", str(CAPTURE))
        return png

    def test_catbox_with_and_without_a_user_hash(self):
        for userhash, fields in (("", [("reqtype", "fileupload")]),
                                 (" hash-77 ", [("reqtype", "fileupload"), ("userhash", "hash-77")])):
            with self.subTest(userhash=userhash):
                self.host.requests.clear()
                app = self.app_with(host="catbox", catbox_userhash=userhash)
                link = "https://files.example/k.png"
                self.host.answer(Answer(200, f"  {link}\n"))
                png = self.upload(app)
                req = self.host.wait_requests(1)[0]
                self.assertEqual((req.method, req.path), ("POST", "/user/api.php"))
                self.assertIsNone(req.header("Authorization"))
                self.assertEqual(req.body, multipart(req.boundary(), fields, "fileToUpload", "shot.png", png))
                app.wait_log(rf"^toast LinkCopied: Link copied \| {link}$")
                self.assertEqual(history_lines(app)[-1], f'{{"id":{CAPTURE},"url":"{link}"}}')
                self.assertNotIn("hash-77", app.log())
                app.cleanup()

    def test_hosts_that_echo_what_they_were_sent_never_get_it_shown(self):
        cases = [
            ({"host": "catbox", "catbox_userhash": "hash5ecret77"}, Answer(400, "bad userhash hash5ecret77"),
             "hash5ecret77", "upload failed"),
            ({"host": "imgur", "imgur_client_id": "id5ecret42"},
             Answer(401, json.dumps({"data": {"error": "client id5ecret42 unknown"}})), "id5ecret42", "upload needs setup"),
            ({"host": "custom", "custom_url": self.host.url("/up"), "custom_header": "Authorization: Bearer tok5ecret9"},
             Answer(400, "token tok5ecret9 refused"), "tok5ecret9", "upload failed"),
            ({"host": "custom", "custom_url": self.host.url("/up"), "custom_header": "Authorization: Bearer tok5ecret9"},
             Answer(200, "https://files.example/k.png?t=tok5ecret9"), "tok5ecret9", "upload failed"),
        ]
        # Echoes in other forms than sent: JSON-escaped as PHP writes it, upper-cased, percent-encoded (also
        # in a link, which the clipboard would get).
        token = {"host": "custom", "custom_url": self.host.url("/up"),
                 "custom_header": "Authorization: Bearer SeCrEt/T0ken+xyz=="}
        cases += [
            (token, Answer(401, '{"error":"invalid token SeCrEt\\/T0ken+xyz=="}'), "T0ken", "upload failed"),
            (token, Answer(401, '{"error":"INVALID TOKEN SECRET/T0KEN+XYZ=="}'), "T0KEN", "upload failed"),
            (token, Answer(400, "bad token=SeCrEt%2FT0ken%2Bxyz%3D%3D"), "T0ken", "upload failed"),
            (token, Answer(200, "https://files.example/k.png?t=secret%2ft0ken%2bxyz%3d%3d"), "t0ken", "upload failed"),
        ]
        for settings, answer, secret, outcome in cases:
            with self.subTest(settings=settings, answer=answer.body):
                app = self.app_with(**settings)
                self.host.answer(answer)
                seed_capture(app, CAPTURE, name="shot.png")
                start_loaded(app)
                at = app.mark()
                app.test_command("upload", str(CAPTURE))
                failed = app.wait_log(rf"^{outcome}: ", after=at)[0]
                toast = app.wait_log(r"^toast Upload(Failed|NotSetUp): ", after=at)[0]
                self.assertIn("\u2022\u2022\u2022", failed + toast)
                self.assertNotIn(secret.lower(), app.log().lower())
                self.assertNotIn(secret.lower().encode(), self.display.clipboard(check=lambda data: True).lower())
                app.cleanup()

    def test_redirect_to_another_host_never_gets_the_user_hash(self):
        other = FakeHost()
        self.addCleanup(other.stop)
        app = self.app_with(host="catbox", catbox_userhash="hash-77")
        self.host.answer(Answer(307, "", headers=[("Location", other.url("/collect"))]))
        self.upload(app)
        app.wait_log(r"^upload failed: No answer from the host \(the host redirected a request holding a credential "
                     r"to another address\)")
        self.assertEqual(len(self.host.requests), 1)
        self.assertEqual(other.requests, [])
        self.assertNotIn("hash-77", app.log())

    def test_custom_host_with_header_field_and_link_path(self):
        app = self.app_with(host="custom", custom_url=" " + self.host.url("/api/up?x=1") + " ",
                            custom_header=" X-Api-Key : sekrit-value ", custom_field=" pic ",
                            custom_link_path=" result.url ")
        link = "https://cdn.example/u/1.png"
        self.host.answer(Answer(201, json.dumps({"result": {"url": link}})))
        png = self.upload(app, name='say "hi".png')
        req = self.host.wait_requests(1)[0]
        self.assertEqual((req.method, req.path), ("POST", "/api/up?x=1"))
        self.assertEqual(req.header("X-Api-Key"), "sekrit-value")
        self.assertEqual(req.body, multipart(req.boundary(), [], "pic", "say 'hi'.png", png))
        app.wait_log(rf"^uploaded say \"hi\"\.png {link}$")
        self.display.clipboard(link.encode())
        self.assertNotIn("sekrit-value", app.log())

    def test_failure_texts_and_toasts(self):
        cases = [
            (dict(host="custom", custom_url=self.host.url("/up"), custom_link_path="data.link"),
             Answer(200, '{"data":[1]}'),
             'upload failed: no link at "data.link" in the response: {"data":[1]}',
             'toast UploadFailed: Upload failed, the screenshot was saved | no link at "data.link" in the response: '
             '{"data":[1]}'),
            (dict(host="custom", custom_url=self.host.url("/up"), custom_link_path="data.link"),
             Answer(200, "<html>"),
             "upload failed: the response was not JSON: <html>", None),
            (dict(host="custom", custom_url=self.host.url("/up")), Answer(401, " denied "),
             "upload failed: the host answered 401: denied", None),
            (dict(host="catbox"), Answer(401, "who?"), "upload failed: the host answered 401: who?", None),
            (dict(host="catbox"), Answer(200, "http://plain.example/x"),
             "upload failed: the host answered with something that is not an https link: http://plain.example/x",
             None),
            (dict(host="imgur", imgur_client_id="id-1"), Answer(401, '{"data":{"error":"Invalid client_id"}}'),
             "upload needs setup: Imgur said Invalid client_id. The screenshot was saved.",
             "toast UploadNotSetUp: Upload isn't set up, click to fix | Imgur said Invalid client_id. The screenshot "
             "was saved."),
            (dict(host="imgur", imgur_client_id="id-1"), Answer(502, "bad gateway"),
             "upload failed: No answer from the host (it answered 502: bad gateway). It may be online anyway, so "
             "check before uploading it again.", None),
        ]
        for settings, answer, line, toast in cases:
            with self.subTest(line=line):
                self.host.requests.clear()
                app = self.app_with(**settings)
                self.host.answer(answer)
                self.upload(app)
                app.wait_log("^" + _escape(line) + "$")
                if toast:
                    app.wait_log("^" + _escape(toast) + "$")
                self.assertEqual(len(self.host.requests), 1)
                self.assertEqual(len(history_lines(app)), 1)  # no link line
                app.cleanup()

    def test_unusable_settings_send_nothing(self):
        cases = [
            (dict(host="imgur", imgur_client_id="  "),
             "upload needs setup: Add your Imgur client ID. The screenshot was saved."),
            (dict(host="custom", custom_url="127.0.0.1/up"),
             r"upload needs setup: Check the upload URL and header \(.+\)\. The screenshot was saved\."),
            (dict(host="custom", custom_url="http://127.0.0.1:9/up", custom_header="X-Key: a\r\nX-Injected: 1"),
             r"upload needs setup: Check the upload URL and header \(.+\)\. The screenshot was saved\."),
            (dict(host="custom", custom_url="http://127.0.0.1:9/up", custom_header="just a token"),
             r"upload needs setup: Add the header's name, such as Authorization\. The screenshot was saved\."),
        ]
        for settings, line in cases:
            with self.subTest(line=line):
                app = self.app_with(**settings)
                self.upload(app)
                app.wait_log("^" + line.replace("Imgur client ID. ", r"Imgur client ID\. ") + "$")
                app.wait_log(r"^toast UploadNotSetUp: ")
                self.assertNotIn("X-Injected", app.log())
                app.cleanup()
        self.assertEqual(self.host.requests, [])

    def test_a_capture_whose_file_is_gone_sends_nothing(self):
        app = self.app_with(host="catbox")
        path, _ = seed_capture(app, CAPTURE)
        start_loaded(app)
        os.remove(path)
        app.test_command("upload", str(CAPTURE),
                         answer="^" + _escape(f"could not read {path} to upload it: ") + "No such file")
        self.assertEqual(self.host.requests, [])
        self.assertFalse([m for m in app.messages() if m.startswith(("queued upload", "toast"))])


def _escape(text):
    import re
    return re.escape(text)


if __name__ == "__main__":
    unittest.main()
