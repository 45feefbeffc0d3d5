"""Installing an update end to end: the app runs from a signed bundle of its
own (made by scripts/package, or installed by scripts/install), finds 0.2.8
on a loopback HTTPS feed (asked from the tray), and the install is started
by the test command that the update toast's click will call. Every refused
download leaves the app folder byte-identical with its own message; the
signed 0.2.8 bundle replaces the app folder, leaves no work folder and
starts the new copy with --after-update."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from harness import DisplayTest, wait_for
from tray_support import choose, start_tray_host, stop_tray_host, wait_icon
import update_support as us


class InstallTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        us.become_subreaper()
        cls.tmp = tempfile.mkdtemp(prefix="quarlox-install-")
        cls.pem, cls.pub = us.make_key(cls.tmp)
        cls.other_pem, _ = us.make_key(cls.tmp, "other")
        cls.cert, key = us.make_cert(cls.tmp)
        cls.server = us.ReleaseServer(cls.cert, key)
        # Made under a umask that leaves group writing on, as some systems have it.
        old_umask = os.umask(0o002)
        try:
            cls.new_app = us.make_bundle(os.path.join(cls.tmp, "new"), cls.pem, "0.2.8")
        finally:
            os.umask(old_umask)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()

    def variant(self, name, change):
        """A copy of the new bundle changed by `change(app)`; returns its zip."""
        folder = os.path.join(self.tmp, name)
        shutil.rmtree(folder, ignore_errors=True)
        app = os.path.join(folder, "Quarlox.app")
        us.copy_tree(self.new_app, app)
        change(app)
        return us.zip_bytes(app, folder)

    def test_package_writes_only_the_bundle_modes(self):
        folder = os.path.join(self.tmp, "modes")
        os.makedirs(folder, exist_ok=True)
        zip_path = os.path.join(folder, "q.zip")
        us.package.make_zip(self.new_app, zip_path)
        with zipfile.ZipFile(zip_path) as z:
            modes = {i.filename: (i.external_attr >> 16) & 0o7777 for i in z.infolist()}
        self.assertEqual({n: m for n, m in modes.items() if m not in (0o644, 0o755)}, {})
        self.assertEqual(modes["Quarlox.app/Contents/bin/"], 0o755)
        self.assertEqual(modes["Quarlox.app/Contents/Info.json"], 0o644)
        with open(os.path.join(self.new_app, "Contents", "Manifest.json")) as f:
            listed = {e["mode"] for e in json.load(f)["files"]}
        self.assertLessEqual(listed, {"0644", "0755"})

    def test_install(self):
        apps = os.path.join(self.tmp, "apps")
        us.make_bundle(apps, self.pem, "0.2.7")
        app_dir = os.path.join(apps, "Quarlox.app")
        program = os.path.join(app_dir, "Contents", "bin", "quarlox")
        host = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, host)
        app = us.BundleApp(self.display, program, env={
            "QUARLOX_FEED_BASE": self.server.base, "QUARLOX_TEST_RELEASE_KEY": self.pub,
            "QUARLOX_TEST_CA_FILE": self.cert})
        self.addCleanup(app.cleanup)
        # The work folder of an install that a quit cut short (its copy has ended).
        ended = subprocess.Popen(["true"])
        ended.wait()
        stale = os.path.join(apps, f".Quarlox-update-{ended.pid}")
        os.makedirs(os.path.join(stale, "Quarlox.app", "Contents"))
        app.start()
        wait_icon(self.display)
        app.wait_log(r"^removed .*/\.Quarlox-update-\d+, left by an update that did not finish$")
        self.assertFalse(os.path.exists(stale))

        def messages():
            return [m.strip() for m in app.messages()]

        good = us.zip_bytes(self.new_app, self.tmp)

        def other_id(a):
            info = os.path.join(a, "Contents", "Info.json")
            with open(info, "w") as f:
                json.dump({"CFBundleIdentifier": "com.example.Other"}, f)
            us.package.write_manifest(a, self.pem)

        def changed_after_signing(a):
            with open(os.path.join(a, "Contents", "bin", "quarlox-alert"), "ab") as f:
                f.write(b"\0")

        no_app = self.variant("no-app", lambda a: os.rename(a, os.path.join(os.path.dirname(a), "Other.app")))
        cases = [
            ("wrong hash", good, "0" * 64, "the download is not the one the release names"),
            ("not a zip", b"\x7fELF" + bytes(200), None, "the download is not a zip"),
            ("no app in the zip", no_app, None, "the download has no Quarlox.app in it"),
            ("another bundle id", self.variant("other-id", other_id), None, "the download is not Quarlox"),
            ("a bad manifest", self.variant("changed", changed_after_signing), None,
             "the new Quarlox.app is not signed as it should be"),
            ("a ../ entry", us.zip_bytes(self.new_app, self.tmp, extra=[("Quarlox.app/../../escaped", b"x")]), None,
             'unpacking the download: the entry "Quarlox.app/../../escaped" leaves the folder it is unpacked into'),
        ]
        before = us.snapshot(apps)
        for what, data, digest, error in cases:
            with self.subTest(what):
                self.offer(app, data, digest)
                app.test_command("install-update", answer="^" + re.escape("the update failed: " + error) + r"\s*$",
                                 timeout=30)
                # The toast's line follows the failure's line in the log.
                toast = "toast UpdateFailed: The update did not go in | " + error
                wait_for(lambda: toast in messages(), timeout=10, what=f"the toast of {what}")
                self.assertEqual(us.snapshot(apps), before)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "escaped")))
        self.assertIsNone(app.proc.poll())

        # The signed 0.2.8 bundle goes in, and the new copy starts.
        self.offer(app, good)
        self.updated(app, apps)

    def test_an_installed_copy_updates_in_place(self):
        signed = us.make_bundle(os.path.join(self.tmp, "signed-0.2.7"), self.pem, "0.2.7")
        prefix = os.path.join(self.tmp, "installed")
        ran = subprocess.run([os.path.join(us.ROOT, "scripts", "install"), "--prefix", prefix, "--bundle", signed],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        # The signed bundle is installed as it is, with its manifest.
        self.assertEqual(us.snapshot(os.path.join(prefix, "Quarlox.app")), us.snapshot(signed))
        host = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, host)
        app = us.BundleApp(self.display, os.path.join(prefix, "Quarlox.app", "Contents", "bin", "quarlox"), env={
            "QUARLOX_FEED_BASE": self.server.base, "QUARLOX_TEST_RELEASE_KEY": self.pub,
            "QUARLOX_TEST_CA_FILE": self.cert})
        self.addCleanup(app.cleanup)
        app.start()
        wait_icon(self.display)
        self.offer(app, us.zip_bytes(self.new_app, self.tmp))
        self.updated(app, prefix)
        ran = subprocess.run([os.path.join(us.ROOT, "scripts", "install"), "--prefix", prefix, "--remove"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertFalse(os.path.exists(prefix))

    def offer(self, app, data, digest=None):
        """Serves `data` as the 0.2.8 zip and has the app find it, asked from the tray."""
        zip_url = self.server.url("/dl/Quarlox-0.2.8.zip")
        self.server.pages["/dl/Quarlox-0.2.8.zip"] = (200, data)
        rec = us.record("0.2.8", zip_url, digest or us.sha256(data))
        self.server.feed(rec, us.sign(self.pem, rec))
        at = app.mark()
        choose(self.display, "Check for updates")
        app.wait_log(r"^Quarlox 0\.2\.8 is available\s*$", after=at, timeout=20)

    def updated(self, app, apps):
        """Installs the 0.2.8 on offer into the app folder in `apps`: the
        folder holds the new bundle and nothing else, and the new copy starts
        there with --after-update."""
        app_dir = os.path.join(apps, "Quarlox.app")
        program = os.path.join(app_dir, "Contents", "bin", "quarlox")
        at = app.mark()
        app.test_command("install-update", answer=r"^started the updated copy, and this one quits$", timeout=120)
        self.assertEqual(app.wait(timeout=30), 0)
        log = [m.strip() for m in app.messages()[at:]]
        for line in ["updating to 0.2.8", "Quarlox.app is now 0.2.8", "started the updated copy, and this one quits"]:
            self.assertIn(line, log)
        self.assertEqual(os.listdir(apps), ["Quarlox.app"])  # no work folder is left
        self.assertEqual(us.snapshot(app_dir), us.snapshot(self.new_app))
        for name, entry in us.snapshot(app_dir).items():
            self.assertFalse(entry[0] & 0o022, f"{name} is writable by others: {entry[0]:o}")
        new = wait_for(lambda: us.children_running(program), timeout=20, what="the new copy")
        for pid, _ in new:
            self.addCleanup(us.end_pid, pid)
        self.assertEqual(new[0][1][1:], ["--after-update"])
        # The new copy's lines, in the same log after the install was asked for.
        app.wait_log(r"^this copy was started by an update$", timeout=30, after=at)
        app.wait_log(r"^toast Updated: Updated to Quarlox 0.2.7 \| Everything is where you left it$", after=at)
        self.assertEqual(os.readlink(f"/proc/{new[0][0]}/cwd"), apps)


if __name__ == "__main__":
    unittest.main()
