"""The Settings page on a real X display, driven through its real controls
(found with the element probe, clicked with xdotool): each control writes
settings.json at once, caret moves write nothing, the hotkey recorder, the
sign-in token, the folder prompt and start at login."""

import json
import os
import re
import tempfile
import subprocess
import time
import unittest

from harness import wait_for
from desktop_support import CONTROL, SHIFT, DesktopDisplayTest, XClient, captures
from capture_support import visible_overlays, wait_overlays_gone
from settings_support import Page, send_key
from tray_support import choose, start_tray_host, stop_tray_host, wait_icon
import update_support as us

KEYCODE_S = 31 + 8


class SettingsPageTest(DesktopDisplayTest):

    def open_page(self, **kw):
        app = self.make_app(**kw).start()
        return app, Page(app).open()

    def press(self, keys):
        self.display.xdotool("key", "--delay", "40", keys)

    def wait_capture(self, app, n, what):
        """Waits for the n-th capture request and ends its session with Escape."""
        wait_for(lambda: captures(app) == n and visible_overlays(self.display), what=what)
        self.press("Escape")
        wait_overlays_gone(self.display)

    def start_recording(self, app, page):
        """Clicks the hotkey button and waits for this click's recording;
        returns the log position before the click."""
        at = app.mark()
        page.click("hotkey-button")
        app.wait_log(r"^recording started$", after=at)
        return at

    def other_window(self):
        w = XClient(self.display, "window", "other", "Other window", 300, 200, 40, 40)
        self.addCleanup(w.stop)
        return w

    def test_first_run_controls_write_the_settings_at_once(self):
        app, page = self.open_page()
        for name, want in (("host-catbox", "catbox"), ("host-custom", "custom"), ("host-imgur", "imgur")):
            with self.subTest(name):
                page.click(name)
                page.wait_setting("host", want)
        for name, key in (("monthly", "monthly_folders"), ("read-text", "read_text"), ("animations", "animations")):
            with self.subTest(name):
                was = page.settings()[key]
                page.click(name)
                page.wait_setting(key, not was)
                page.wait_text(name, "Off" if was else "On")
        for key in ("paper", "quarlox-dark", "quarlox-light", "midnight", "ocean", "ember", "system", "voruzu"):
            with self.subTest(key):
                page.click(f"theme-{key}")
                page.wait_setting("theme", key)
        for name, want in (("glass-strong", "strong"), ("glass-subtle", "subtle"), ("glass-off", "off")):
            with self.subTest(name):
                page.click(name)
                page.wait_setting("glass", want)

        # One character typed at the end of the file name: stored, and the example follows.
        page.click("file-name")
        self.press("End")
        self.display.xdotool("type", "--delay", "40", "x")
        page.wait_setting("file_name", "{date}_{time}_{window}x")
        wait_for(lambda: (page.text("file-name-example") or "").endswith("_chromex.png"), what="the example")
        # Caret moves and a selection leave the file untouched.
        time.sleep(0.3)
        stamp = page.stamp()
        self.press("Left Left Home shift+End End")
        time.sleep(0.5)
        self.assertEqual(page.stamp(), stamp)
        self.assertEqual(page.settings()["file_name"], "{date}_{time}_{window}x")

    def test_a_paste_too_long_for_the_file_name_is_refused_and_said(self):
        app, page = self.open_page()
        page.click("file-name")
        self.press("End")
        self.display.xdotool("type", "--delay", "40", "x")
        page.wait_setting("file_name", "{date}_{time}_{window}x")
        before = page.settings()
        # 1,200,000 characters on the clipboard, pasted over the whole field.
        clip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=self.display.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: clip.poll() is None and clip.kill())
        clip.stdin.write(b"n" * 1_200_000)
        clip.stdin.close()
        wait_for(lambda: self.display.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"]).stdout,
                 what="the text on the clipboard")
        stamp = page.stamp()
        page.click("file-name")
        self.press("ctrl+a")
        self.press("ctrl+v")
        self.press("Tab")
        page.wait_text("file-name-note", "That is too long to keep: this takes at most 4096 characters, so it was "
                                         "left as it was.", timeout=30)
        time.sleep(0.5)
        self.assertEqual(page.stamp(), stamp)
        self.assertEqual(page.settings(), before)
        self.assertNotIn("could not save settings", "\n".join(app.messages()))
        # Every start after it reads the settings as they were (the field holds
        # them: a letter typed at its end is added to them), and a change saves.
        for run in range(2):
            with self.subTest(run=run):
                app.stop()
                app.start(["--settings"])
                page = Page(app).open()
                self.assertEqual(page.settings()["file_name"], "{date}_{time}_{window}x" + "y" * run)
                self.assertFalse([m for m in app.messages()[app.started:] if "settings" in m and "could not" in m])
                page.click("file-name")
                self.press("End")
                self.display.xdotool("type", "--delay", "40", "y")
                page.wait_setting("file_name", "{date}_{time}_{window}x" + "y" * (run + 1))
                self.assertEqual({k: v for k, v in page.settings().items() if k != "file_name"},
                                 {k: v for k, v in before.items() if k != "file_name"})

    def test_recording_a_hotkey(self):
        app, page = self.open_page()
        # The hotkey itself, pressed while recording, is recorded and captures nothing.
        self.start_recording(app, page)
        page.wait_text("hotkey-button", "Press your combo...")
        self.press("ctrl+alt+w")
        app.wait_log(r"^hotkey set to ctrl\+alt\+KeyW$")
        page.wait_text("hotkey-subtitle", "Saved. That's your hotkey from now on.")
        self.assertEqual(captures(app), 0)

        # A letter alone gives the hint; Ctrl+Shift+A is taken and saved.
        self.start_recording(app, page)
        self.press("a")
        page.wait_text("hotkey-subtitle", "Hold Ctrl, Alt, Shift or Super with that key. Only F1 to F24 and Print work alone.")
        self.press("ctrl+shift+a")
        page.wait_setting("hotkey", "ctrl+shift+KeyA")
        page.wait_text("hotkey-button", "Ctrl + Shift + A")
        self.press("ctrl+alt+w")
        self.press("ctrl+shift+a")
        self.wait_capture(app, 1, "a capture from the new hotkey")
        time.sleep(0.5)
        self.assertEqual(captures(app), 1)

        # The physical key: under a German layout the key typing y is the US Z.
        self.addCleanup(lambda: self.display.run(["setxkbmap", "us"]))
        self.display.run(["setxkbmap", "de"], check=True)
        time.sleep(0.5)
        page.activate()
        self.start_recording(app, page)
        self.press("ctrl+alt+y")
        page.wait_setting("hotkey", "ctrl+alt+KeyZ")
        self.display.run(["setxkbmap", "us"], check=True)
        time.sleep(0.5)

        # Held by another client: the combination never reaches a window from
        # the keyboard, so it is sent to ours directly; the old hotkey stays.
        holder = XClient(self.display, "grab", KEYCODE_S, CONTROL | SHIFT)
        self.addCleanup(holder.stop)
        page.activate()
        self.start_recording(app, page)
        send_key(self.display, page.window, KEYCODE_S, CONTROL | SHIFT)
        page.wait_text("hotkey-subtitle", "Ctrl + Shift + S is taken by another app or by the system")
        self.assertEqual(page.settings()["hotkey"], "ctrl+alt+KeyZ")
        before = captures(app)
        self.press("ctrl+alt+z")
        self.wait_capture(app, before + 1, "a capture from the old hotkey")

    def test_keypad_and_menu_keys_are_refused(self):
        app, page = self.open_page()
        at = self.start_recording(app, page)
        for keys in ("ctrl+KP_5", "ctrl+Menu"):
            with self.subTest(keys):
                self.press(keys)
                page.wait_text("hotkey-subtitle", "That key can't be used. Try another.")
                page.wait_text("hotkey-button", "Press your combo...")
        # Still recording, the old hotkey untouched until a key of the table comes.
        self.assertEqual(page.settings().get("hotkey", "ctrl+alt+KeyW"), "ctrl+alt+KeyW")
        self.press("ctrl+shift+a")
        page.wait_setting("hotkey", "ctrl+shift+KeyA")
        self.assertEqual([m for m in app.messages()[at:] if m.startswith("hotkey set to ")],
                         ["hotkey set to ctrl+shift+KeyA"])

    def test_every_way_of_cancelling_gives_the_old_hotkey_back(self):
        app, page = self.open_page()
        other = self.other_window()

        def begin():
            page.activate()
            at = self.start_recording(app, page)
            # The hotkey is let go while recording: it comes as a key and
            # starts nothing; a letter alone only gives the hint.
            self.press("q")
            page.wait_text("hotkey-subtitle", "Hold Ctrl, Alt, Shift or Super with that key. Only F1 to F24 and Print work alone.")
            return at

        def cancelled_and_working(at):
            app.wait_log(r"^recording cancelled$", after=at, timeout=40)
            self.assertEqual(page.settings()["hotkey"], "ctrl+alt+KeyW")
            before = captures(app)
            self.press("ctrl+alt+w")
            self.wait_capture(app, before + 1, "the old hotkey capturing again")

        at = begin()
        self.press("Escape")
        cancelled_and_working(at)

        at = begin()
        self.display.xdotool("windowactivate", "--sync", other.window)
        cancelled_and_working(at)

        at = begin()
        page.change_tab()
        cancelled_and_working(at)

        at = begin()
        self.press("alt+F4")  # the window manager's close
        cancelled_and_working(at)
        page.reopen()

        at = begin()
        app.wait_log(r"^recording cancelled$", after=at, timeout=40)
        started, ended = app.logged_at(r"^recording started$")[-1], app.logged_at(r"^recording cancelled$")[-1]
        self.assertGreaterEqual(ended - started, 20.0)
        cancelled_and_working(at)
        self.assertEqual(captures(app), 5)

    def test_the_sign_in_token(self):
        app, page = self.open_page()
        page.click("host-custom")
        page.wait_setting("host", "custom")
        page.click("sign-in-bearer")
        wait_for(lambda: page.probe("token-paste"), what="the paste button")
        clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-loops", "1"], env=self.display.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: clip.poll() is None and clip.kill())
        clip.stdin.write(b"Authorization: Bearer ab\ncd")
        clip.stdin.close()
        time.sleep(0.3)
        page.click("token-paste")
        page.wait_setting("custom_header", "Authorization: Bearer abcd")
        page.wait_text("token-preview", "\u2022\u2022\u2022\u2022")
        page.wait_text("token-count", "4 characters \u00b7 sent as Authorization: Bearer")

        # The open editor shows the token while the window is active, bullets when not.
        page.click("token-edit")
        wait_for(lambda: page.probe("token-editor"), what="the token editor")
        self.assertEqual(page.text("token-editor"), "")
        other = self.other_window()
        self.display.xdotool("windowactivate", "--sync", other.window)
        page.wait_text("token-editor", "\u2022\u2022\u2022\u2022")
        page.activate()
        page.wait_text("token-editor", "")
        page.click("token-cancel")
        page.click("token-remove")
        page.wait_setting("custom_header", "")
        wait_for(lambda: page.probe("token-type"), what="the empty token box")
        self.assertNotIn("abcd", app.log())

    def open_sized(self, page, width):
        """Shows the plain page window `width` px wide and waits until it is."""
        page.app.test_command("settings-window", f"{width}x780", answer=r"^settings window shown$")
        page.window = wait_for(page.visible_window, timeout=15, what="the Quarlox window")
        wait_for(lambda: page.window_box()[2] == width, what=f"the window {width} px wide")
        page.activate()

    def assert_token_box_whole(self, page, width):
        """The token box holds its dot, its two lines and its three buttons
        side by side or wrapped, none overlapping another or cut by the box;
        returns the buttons' sizes."""
        names = ("token-preview", "token-count", "token-edit", "token-replace", "token-remove")
        box = page.scrolled_to("token-box")
        rects = {}

        def settled():
            rects.update({n: page.probe(n) for n in names})
            return all(rects.values())
        wait_for(settled, what="the token box's parts")
        bx, by, bw, bh, _ = box
        for name, (x, y, w, h, _) in rects.items():
            self.assertTrue(bx + 12 <= x and x + w <= bx + bw - 12 and by + 10 <= y and y + h <= by + bh - 10,
                            f"{name} {(x, y, w, h)} is cut by the box {box[:4]} at {width} px")
        for a in names:
            for b in names:
                if a < b:
                    ax, ay, aw, ah, _ = rects[a]
                    bx2, by2, bw2, bh2, _ = rects[b]
                    apart = ax + aw <= bx2 or bx2 + bw2 <= ax or ay + ah <= by2 or by2 + bh2 <= ay
                    self.assertTrue(apart, f"{a} and {b} overlap at {width} px")
        self.assertGreaterEqual(rects["token-count"][3], 17)
        return {n: rects[n][2:4] for n in names[2:]}

    def test_the_host_card_reads_whole_at_every_width(self):
        app = self.make_app()
        os.makedirs(app.home, exist_ok=True)
        with open(app.path("settings.json"), "w", encoding="utf-8") as f:
            json.dump({"host": "custom", "animations": False,
                       "custom_header": "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0"}, f)
        app.start()
        page = Page(app)
        sizes = []
        for width in (1180, 900, 1400):
            with self.subTest("Bearer", width=width):
                self.open_sized(page, width)
                page.wait_text("token-count", "27 characters \u00b7 sent as Authorization: Bearer")
                sizes.append(self.assert_token_box_whole(page, width))
        page.click("sign-in-other")
        page.click("header-name")
        self.display.xdotool("type", "--delay", "30", "X-Key")
        page.wait_setting("custom_header", "X-Key: abcdefghijklmnopqrstuvwxyz0")
        for width in (1180, 900, 1400):
            with self.subTest("Other", width=width):
                self.open_sized(page, width)
                page.wait_text("token-count", "27 characters \u00b7 sent as X-Key")
                sizes.append(self.assert_token_box_whole(page, width))
                field = page.scrolled_to("header-name")
                self.assertEqual(field[3], 34, f"the header name field at {width} px")
        # A button has one size wherever it stands: none is squeezed anywhere.
        for name in sizes[0]:
            self.assertEqual({s[name] for s in sizes}, {sizes[0][name]}, name)

    def test_browse_stores_the_typed_folder_exactly(self):
        app, page = self.open_page()
        folder = os.path.join(app.tmp, "My Shots")
        os.makedirs(folder)
        page.click("browse")
        dialog = wait_for(lambda: self.display.windows_named("Choose the screenshots folder"), timeout=15,
                          what="the folder prompt")[0]
        self.display.xdotool("windowactivate", "--sync", dialog)
        time.sleep(0.5)
        self.press("ctrl+a")
        self.display.xdotool("type", "--delay", "30", folder)
        time.sleep(0.3)
        self.press("Return")
        page.wait_setting("save_folder", folder, timeout=15)
        page.wait_text("folder", folder)
        page.activate()
        page.click("folder-reset")
        page.wait_setting("save_folder", "")

    def test_start_at_login_creates_and_removes_the_entry(self):
        app, page = self.open_page()
        entry = os.path.join(app.env["XDG_CONFIG_HOME"], "autostart", "quarlox.desktop")
        self.assertFalse(os.path.exists(entry))
        page.click("autostart")
        wait_for(lambda: os.path.exists(entry), what="the autostart entry")
        page.wait_text("autostart", "On")
        app.wait_log(r"^start at login turned on in Settings$")
        page.click("autostart")
        wait_for(lambda: not os.path.exists(entry), what="the entry removed")
        page.wait_text("autostart", "Off")


class SettingsFooterTest(DesktopDisplayTest):
    """The footer against a loopback HTTPS feed (self-signed certificate, test
    release key) that offers 0.2.8."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        us.start_feed(cls, "quarlox-footer-")

    @classmethod
    def tearDownClass(cls):
        us.stop_feed(cls)
        super().tearDownClass()

    def test_the_footer_offers_an_update_and_starts_it(self):
        host = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, host)
        app = self.make_app(env=us.feed_env(self)).start()
        wait_icon(self.display)
        page = Page(app).open()
        self.assertIsNone(page.probe("update"))
        self.assertEqual(page.text("version"), "Quarlox 0.2.7  \u00b7  Quarlox contributors")
        rec = us.record("0.2.8", self.server.url("/dl/Quarlox-0.2.8.zip"), "ab" * 32)
        self.server.feed(rec, us.sign(self.pem, rec))
        choose(self.display, "Check for updates")
        app.wait_log(r"^Quarlox 0.2.8 is available$", timeout=20)
        page.activate()
        page.wait_text("update", "Update to 0.2.8")
        page.click("update")
        app.wait_log(r"^updating to 0.2.8$")
        # The download is not there: the install ends, and the button is offered again.
        app.wait_log(r"^the update failed: ", timeout=30)
        page.wait_text("update", "Update to 0.2.8")


def openbox_config_without_print():
    """openbox's own configuration with its Print and Alt+Print bindings taken out."""
    with open("/etc/xdg/openbox/rc.xml", encoding="utf-8") as f:
        text = f.read()
    text, n = re.subn(r'<keybind key="(?:A-)?Print">.*?</keybind>', "", text, flags=re.S)
    assert n == 2, "openbox's configuration binds Print as expected"
    path = os.path.join(tempfile.mkdtemp(prefix="quarlox-openbox-"), "rc.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class PrintKeyTest(DesktopDisplayTest):
    """The recorder's helpers, without SettingsPageTest's own tests."""
    open_page = SettingsPageTest.open_page
    press = SettingsPageTest.press
    wait_capture = SettingsPageTest.wait_capture
    start_recording = SettingsPageTest.start_recording


class PrintAloneTest(PrintKeyTest):
    """Print is the screenshot key of a Linux desktop: alone it may be the hotkey."""

    @classmethod
    def setUpClass(cls):
        cls.openbox_config = openbox_config_without_print()
        super().setUpClass()

    def test_print_alone_is_recorded_and_captures(self):
        app, page = self.open_page()
        at = self.start_recording(app, page)
        self.press("Print")
        app.wait_log(r"^hotkey set to PrintScreen$", after=at)
        page.wait_text("hotkey-subtitle", "Saved. That's your hotkey from now on.")
        page.wait_text("hotkey-button", "Print Screen")
        self.assertEqual(captures(app), 0)
        self.press("Print")
        self.wait_capture(app, 1, "a capture from Print")


class PrintTakenTest(PrintKeyTest):
    """Under openbox's own configuration, which runs scrot on Print, the
    window never gets the key: the recorder says that it is taken."""

    def wait_print_held(self):
        """Until openbox's grab of Print is in place: it sets its key grabs
        after it has announced itself as the window manager."""
        keycode = next(int(line.split()[1]) for line in self.display.run(["xmodmap", "-pke"]).stdout.splitlines()
                       if re.search(r"= Print\b", line))

        def held():
            try:
                XClient(self.display, "grab", keycode, 0).stop()
                return False
            except AssertionError:  # refused: another client holds it
                return True
        wait_for(held, timeout=10, what="openbox's grab of Print")

    def test_print_held_by_the_window_manager_is_taken(self):
        self.wait_print_held()
        app, page = self.open_page()
        at = self.start_recording(app, page)
        self.press("Print")
        page.wait_text("hotkey-subtitle", "Print Screen is taken by another app or by the system")
        app.wait_log(r"^could not set hotkey PrintScreen: Print Screen is taken by another app or by the system$",
                     after=at)
        self.assertFalse([m for m in app.messages()[at:] if m == "recording cancelled"])
        self.assertEqual(page.settings().get("hotkey", "ctrl+alt+KeyW"), "ctrl+alt+KeyW")
        self.press("ctrl+alt+w")
        self.wait_capture(app, 1, "a capture from the old hotkey")

if __name__ == "__main__":
    import unittest
    unittest.main()
