"""Installing for one user end to end. scripts/install puts a copy of a
clone's build (the test build's bundle copied aside, so that the clone can
be deleted) in the user's data home with a desktop entry and the emblem's
icons; the menu entry starts the installed copy (gtk-launch) and a second
start (dex) opens its main window; "Open at login" in the installed copy
names the installed program, and once the clone is gone a fresh X session's
autostart runner (dex -a) starts it; --remove takes every one of those files
away and keeps the data folder and the screenshots."""

import glob
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import types
import unittest

from harness import App, Display, DisplayTest, end_process, wait_for
from main_window_support import main_windows
import update_support as us

INSTALL = os.path.join(us.ROOT, "scripts", "install")
SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


def entry_value(text, key):
    m = re.search(rf"^{key}=(.*)$", text, re.M)
    return m.group(1) if m else None


class InstallTest(DisplayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The copies the launchers start come to this process when their launcher ends.
        us.become_subreaper()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quarlox-install-user-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        # No system autostart entries or menus of this machine take part.
        self.config_dirs = os.path.join(self.root, "xdg")
        for d in (self.data_home, self.config_home, self.config_dirs):
            os.makedirs(d)
        self.data = os.path.join(self.config_home, "Quarlox")
        self.shots = os.path.join(self.home, "Shots")
        self.app_dir = os.path.join(self.data_home, "Quarlox", "Quarlox.app")
        self.program = os.path.join(self.app_dir, "Contents", "bin", "quarlox")
        self.entry = os.path.join(self.data_home, "applications", "quarlox.desktop")
        self.login_entry = os.path.join(self.config_home, "autostart", "quarlox.desktop")
        # A clone's build: the test build's bundle where the test may delete it.
        self.clone = os.path.join(self.root, "clone")
        self.bundle = os.path.join(self.clone, "build", "Quarlox.app")
        shutil.copytree(os.path.join(us.BUILD, "Quarlox.app"), self.bundle, symlinks=True)
        self.started = []

    def user(self, display):
        """The app's runs on `display` as this user: the data folder is the
        default one under XDG_CONFIG_HOME, without a bus or the machine's
        own autostart entries."""
        app = App(display, home=self.data, config_home=self.config_home, env={
            "QUARLOX_HOME": None, "XDG_PICTURES_DIR": None, "HOME": self.home, "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_DIRS": self.config_dirs, "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1"})
        self.addCleanup(app.cleanup)
        return app

    def install(self, app, *args):
        ran = subprocess.run([INSTALL, *args], env=app.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        return ran.stdout

    def launch(self, app, argv):
        """Runs a launcher to its end. Its output goes to a file: the copy it
        starts keeps what it was given open while it runs."""
        with open(os.path.join(self.root, "launcher.out"), "w+") as out:
            ran = subprocess.run(argv, env=app.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=60)
            out.seek(0)
            self.assertEqual(ran.returncode, 0, out.read())

    def launched(self, app, argv, at):
        """Runs a launcher and returns the pid of the installed copy it started."""
        self.launch(app, argv)
        found = wait_for(lambda: [pid for pid, _ in us.children_running(self.program) if pid not in self.started],
                         timeout=30, what=f"the copy {argv[0]} started")
        self.started += [pid for pid in found]
        for pid in found:
            self.addCleanup(us.end_pid, pid)
        self.assertEqual(len(found), 1)
        app.wait_log(r"ready, hotkey ", after=at, timeout=60)
        app.wait_log(r"^warmed up in \d+ ms$", after=at, timeout=60)
        starts = [m for m in app.messages()[at:] if m.startswith("Quarlox ")]
        self.assertTrue(starts[0].endswith(f", from {os.path.realpath(self.program)}"), starts)
        return found[0]

    def test_install_start_from_the_menu_and_at_login_then_remove(self):
        app = self.user(self.display)
        # Not a first start (that would open the settings at once), with a screenshots folder of its own.
        os.makedirs(self.data)
        with open(os.path.join(self.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"theme": "paper", "animations": False, "save_folder": self.shots}, f)
        os.makedirs(self.shots)
        shutil.copyfile(os.path.join(us.ROOT, "tests", "e2e", "xorg-dummy.conf"), os.path.join(self.shots, "kept"))

        out = self.install(app, "--bundle", self.bundle)
        self.assertIn(f"Installed Quarlox in {self.app_dir}.", out)
        with open(self.entry, encoding="utf-8") as f:
            entry = f.read()
        validated = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, text=True)
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        self.assertEqual(entry_value(entry, "Exec"), f'"{self.program}"')
        self.assertEqual(entry_value(entry, "Icon"), "quarlox")
        self.assertEqual(entry_value(entry, "Categories"), "Graphics;")
        icons = sorted(glob.glob(os.path.join(self.data_home, "icons", "hicolor", "*", "apps", "quarlox.png")))
        self.assertEqual(len(icons), len(SIZES))
        for size in SIZES:
            icon = os.path.join(self.data_home, "icons", "hicolor", f"{size}x{size}", "apps", "quarlox.png")
            self.assertEqual(png_size(icon), (size, size))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.app_dir))), ["Quarlox.app"])

        # The menu's entry starts the installed copy, with no window.
        first = self.launched(app, ["gtk-launch", "quarlox"], app.mark())
        shown = types.SimpleNamespace(display=self.display, proc=types.SimpleNamespace(pid=first))
        # Start-up shows its window before the ready line: the copy itself
        # says none is up, and none reached the screen.
        self.assertIsNone(app.probe("main-window"))
        self.assertEqual(main_windows(shown), [])
        # Started again while it runs, it opens the running copy's main window.
        at = app.mark()
        self.launch(app, ["dex", self.entry])
        app.wait_log(r"^another copy still holds the lock, so this one closed$", after=at, timeout=30)
        window = wait_for(lambda: (main_windows(shown) or [None])[0], timeout=20, what="the main window")
        wm_class = self.display.run(["xprop", "-id", str(window), "WM_CLASS"]).stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class)[-1], entry_value(entry, "StartupWMClass"))

        # "Open at login" in the installed copy names the installed program.
        app.test_command("login-item", "on", answer=r"^login item on$")
        with open(self.login_entry, encoding="utf-8") as f:
            self.assertIn(f'\nExec="{os.path.realpath(self.program)}"\n', f.read())

        # Installed again while it runs: the copy is replaced, the data kept, and the user told to restart.
        with open(os.path.join(self.data, "settings.json"), "rb") as f:
            settings = f.read()
        before = os.stat(self.program).st_ino
        out = self.install(app, "--bundle", self.bundle)
        self.assertIn("in place of the earlier copy", out)
        self.assertIn(f"Quarlox is running (process {first}, from {os.path.realpath(self.program)}): quit it", out)
        self.assertNotEqual(os.stat(self.program).st_ino, before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.app_dir))), ["Quarlox.app"])
        with open(os.path.join(self.data, "settings.json"), "rb") as f:
            self.assertEqual(f.read(), settings)
        # The copy that runs on from the replaced files does not point the login at them.
        with open(self.login_entry, "rb") as f:
            login_entry = f.read()
        app.test_command("login-item", "on", answer=r"^login item on failed: this copy of Quarlox has been replaced")
        with open(self.login_entry, "rb") as f:
            self.assertEqual(f.read(), login_entry)
        us.end_pid(first)

        # With the clone gone, the next session's autostart runner starts the installed copy.
        shutil.rmtree(self.clone)
        session = Display().start()
        self.addCleanup(session.stop)
        login = self.user(session)
        at = login.mark()
        self.launched(login, ["dex", "-a"], at)

        out = self.install(login, "--remove")
        for gone in [self.app_dir, os.path.dirname(self.app_dir), self.entry, self.login_entry, *icons]:
            self.assertFalse(os.path.exists(gone), gone)
        self.assertIn(f"Kept the data folder {self.data} (settings, history, log) and the screenshots in "
                      f"{self.shots}", out)
        self.assertTrue(os.path.exists(os.path.join(self.data, "settings.json")))
        self.assertTrue(os.path.exists(os.path.join(self.shots, "kept")))
        # A second removal finds nothing and says so.
        self.assertIn("Quarlox is not installed in", self.install(login, "--remove"))


if __name__ == "__main__":
    unittest.main()
