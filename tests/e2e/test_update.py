"""Feed checks asked from the tray's "Check for updates" against a loopback
HTTPS release server (self-signed certificate, test release key): every
refused feed gives its own text and no download; 0.2.8 is offered."""

import re
import unittest

from harness import DisplayTest, wait_for
from tray_support import choose, start_tray_host, stop_tray_host, wait_icon
import update_support as us


class FeedCheckTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        us.start_feed(cls, "quarlox-feed-")
        cls.other_pem, _ = us.make_key(cls.tmp, "other")

    @classmethod
    def tearDownClass(cls):
        us.stop_feed(cls)
        super().tearDownClass()

    def test_asked_checks(self):
        host = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, host)
        app = self.make_app(env=us.feed_env(self)).start()
        wait_icon(self.display)
        zip_url = self.server.url("/dl/Quarlox-0.2.8.zip")
        digest = "ab" * 32
        good = us.record("0.2.8", zip_url, digest)
        failed = "could not check for an update when asked: "
        cases = [
            ("bad signature", good, bytes(64), failed + "latest.json is not signed by the Quarlox release key"),
            ("wrong key", good, us.sign(self.other_pem, good),
             failed + "latest.json is not signed by the Quarlox release key"),
            ("no SHA-256", b'{"version": "0.2.8", "exe": "%s"}' % zip_url.encode(), None,
             failed + 'reading latest.json: the member "sha256" is missing'),
            ("digest too short", us.record("0.2.8", zip_url, "ab" * 31), None,
             failed + "latest.json has no SHA-256 for the exe"),
            ("not https", us.record("0.2.8", "http://127.0.0.1/dl/Quarlox-0.2.8.zip", digest), None,
             failed + "latest.json's exe is not at an https address"),
            ("the same version", us.record("0.2.7", zip_url, digest), None,
             "checked for an update when asked: this is the newest"),
            ("an older version", us.record("0.2.6", zip_url, digest), None,
             "checked for an update when asked: this is the newest"),
            # The status is told, however long the page that comes with it.
            ("no signature file", good, (404, b"<html>" + b"x" * 300 + b"</html>"),
             failed + self.server.url("/linux/latest.json.sig") + " answered 404"),
            ("a redirect", good, (301, b""), failed + self.server.url("/linux/latest.json.sig") + " answered 301"),
            ("newer", good, None, "Quarlox 0.2.8 is available"),
        ]
        def count(line):
            return [m.strip() for m in app.messages()].count(line)

        for what, rec, sig, line in cases:
            with self.subTest(what):
                self.server.feed(rec, sig if sig is not None else us.sign(self.pem, rec))
                if isinstance(sig, tuple):
                    self.server.pages["/linux/latest.json.sig"] = sig
                at = app.mark()
                choose(self.display, "Check for updates")
                app.wait_log(r"^checking for an update, asked from the tray$", after=at)
                app.wait_log("^" + re.escape(line) + r"\s*$", after=at, timeout=20)
        # Each toast's line follows the check's own line, so wait for it rather than expect it already there.
        for toast in ("toast CheckFailed: Could not check for updates | latest.json is not signed by the Quarlox "
                      "release key",
                      "toast Newest: Quarlox 0.2.7 is the newest | There is no update right now",
                      "toast UpdateReady: Quarlox 0.2.8 is ready | Click to update. It restarts in a few seconds."):
            wait_for(lambda: count(toast) > 0, timeout=20, what=toast)
        # Only the feed was asked for: nothing was downloaded.
        self.assertEqual(set(self.server.asked), {"/linux/latest.json", "/linux/latest.json.sig"})


if __name__ == "__main__":
    unittest.main()
