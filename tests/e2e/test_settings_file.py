"""The settings file: the first run writes it, a file that does not read is
moved aside with an alert, and a path that cannot be read is left alone."""

import os
import stat

from alert_support import close_alerts, visible_alerts
from harness import DisplayTest, wait_for

DEFAULT_FILE = (
    '{\n'
    '  "hotkey": "ctrl+alt+KeyW",\n'
    '  "save_folder": "",\n'
    '  "monthly_folders": true,\n'
    '  "file_name": "{date}_{time}_{window}",\n'
    '  "host": "imgur",\n'
    '  "imgur_client_id": "",\n'
    '  "catbox_userhash": "",\n'
    '  "custom_url": "",\n'
    '  "custom_field": "file",\n'
    '  "custom_header": "",\n'
    '  "custom_link_path": "",\n'
    '  "run_as_admin": false,\n'
    '  "theme": "voruzu",\n'
    '  "animations": true,\n'
    '  "glass": "off",\n'
    '  "read_text": true\n'
    '}').encode()

LEFT_ALONE = "could not save settings: the settings file could not be loaded, so it is being left alone"


class SettingsFileTest(DisplayTest):
    def alerts(self):
        return visible_alerts(self.display)

    def expect_alert(self):
        """Waits for the one alert window the app shows, then closes it."""
        self.assertEqual(len(wait_for(self.alerts, timeout=15, what="the alert window")), 1)
        close_alerts(self.display)
        self.assertEqual(self.alerts(), [])

    def write(self, app, name, data):
        os.makedirs(app.home, exist_ok=True)
        with open(app.path(name), "wb") as f:
            f.write(data)

    def read(self, app, name):
        with open(app.path(name), "rb") as f:
            return f.read()

    def test_first_run_writes_the_default_record(self):
        app = self.make_app().start()
        self.assertRegex(app.wait_log(r"^ready, hotkey ")[0],
                         r"^ready, hotkey Ctrl \+ Alt \+ W, active=(true|false), "
                         r"elevated=false, first run=true$")
        self.assertEqual(self.read(app, "settings.json"), DEFAULT_FILE)
        self.assertEqual(os.stat(app.path("settings.json")).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(app.path("settings.json.tmp")))
        self.assertEqual(self.alerts(), [])

    def test_a_link_at_the_temporary_name_is_not_followed(self):
        app = self.make_app()
        os.makedirs(app.home, exist_ok=True)
        target = os.path.join(app.tmp, "target")
        with open(target, "w") as f:
            f.write("someone else's file")
        os.symlink(target, app.path("settings.json.tmp"))
        app.start()
        self.assertEqual(self.read(app, "settings.json"), DEFAULT_FILE)
        with open(target) as f:
            self.assertEqual(f.read(), "someone else's file")
        st = os.lstat(app.path("settings.json"))
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(st.st_mode & 0o777, 0o600)

    def test_files_that_do_not_read_are_moved_aside_with_an_alert(self):
        cases = {
            "not UTF-8": b'{"hotkey": "\xff"}',
            "empty": b"",
            "open bracket": b"[",
            "null": b"null",
            "text after the object": b'{"theme": "paper"} {}',
            "repeated key": b'{"theme": "paper", "theme": "paper"}',
        }
        for name, data in cases.items():
            with self.subTest(name):
                app = self.make_app()
                self.write(app, "settings.json", data)
                ready = app.start().wait_log(r"^ready, hotkey ")[0]
                self.assertTrue(ready.endswith("first run=false"), ready)
                self.expect_alert()
                self.assertEqual(self.read(app, "settings.json.bad"), data)
                self.assertFalse(os.path.exists(app.path("settings.json")))
                self.assertIn("Quarlox could not read its settings, so it started with the defaults.\n\n"
                              "The old file was kept as " + app.path("settings.json.bad"), app.messages())
        # Once the file is out of the way the settings save as usual.
        app.test_command("settings-theme", "paper")
        wait_for(lambda: os.path.exists(app.path("settings.json")), what="the saved settings")
        self.assertEqual(self.read(app, "settings.json"),
                         DEFAULT_FILE.replace(b'"theme": "voruzu"', b'"theme": "paper"'))

    def test_a_file_that_cannot_be_moved_aside_is_never_written(self):
        app = self.make_app()
        self.write(app, "settings.json", b"[")
        os.makedirs(app.path("settings.json.bad"))
        app.start()
        self.expect_alert()
        self.assertIn(f"The old file is {app.path('settings.json')}, and it could not be moved aside "
                      "(Is a directory (os error 21)).", app.log())
        app.test_command("settings-theme", "paper", answer="^" + LEFT_ALONE + "$")
        self.assertEqual(self.read(app, "settings.json"), b"[")
        self.assertFalse(os.path.exists(app.path("settings.json.tmp")))

    def test_a_path_that_cannot_be_read_is_left_alone(self):
        # A folder in the file's place (the tests may run as root, who reads any file).
        app = self.make_app()
        os.makedirs(app.path("settings.json"))
        ready = app.start().wait_log(r"^ready, hotkey ")[0]
        self.assertTrue(ready.endswith("first run=false"), ready)
        self.expect_alert()
        self.assertIn("Quarlox could not open its settings (it is not a regular file), so it is using the "
                      "defaults for now.\n\nYour settings are safe in " + app.path("settings.json") +
                      ". Restart Quarlox to load them.", app.messages())
        app.test_command("settings-theme", "paper", answer="^" + LEFT_ALONE + "$")
        self.assertEqual(os.listdir(app.path("settings.json")), [])
        for name in ("settings.json.tmp", "settings.json.bad"):
            self.assertFalse(os.path.exists(app.path(name)), name)
