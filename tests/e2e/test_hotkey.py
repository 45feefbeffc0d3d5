"""The global hotkey on a real X server: presses, lock keys, auto-repeat, a
shortcut held by another client, an invalid text, and no X11 at all."""

import time
import unittest

from harness import App, wait_for
from desktop_support import CONTROL, KEYCODE_W, MOD1, NUM_LOCK, SHIFT, DesktopDisplayTest, XClient, captures


class HotkeyTest(DesktopDisplayTest):

    def press(self, keys):
        self.display.xdotool("key", keys)

    def wait_captures(self, app, n):
        wait_for(lambda: captures(app) >= n, timeout=10, what=f"{n} capture requests")
        return captures(app)

    def test_each_press_reaches_the_capture_once_whatever_the_locks(self):
        app = self.make_app().start()
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        expected = 0
        for locks in ([], ["Num_Lock"], ["Caps_Lock"], ["Num_Lock", "Caps_Lock"]):
            for lock in locks:
                self.press(lock)
            self.press("ctrl+alt+w")
            expected += 1
            self.assertEqual(self.wait_captures(app, expected), expected, f"locks {locks}")
            for lock in locks:
                self.press(lock)  # back off again
        # Other keys and other combinations start nothing; a sure marker
        # press afterwards shows they were handled before it.
        for keys in ("w", "ctrl+w", "alt+w", "ctrl+alt+e", "ctrl+alt+shift+w", "super+w"):
            self.press(keys)
        self.press("ctrl+alt+w")
        expected += 1
        self.assertEqual(self.wait_captures(app, expected), expected)
        time.sleep(0.5)
        self.assertEqual(captures(app), expected)

    def test_holding_the_keys_gives_one_press(self):
        self.assertRegex(self.display.run(["xset", "q"]).stdout, r"auto repeat:\s+on")
        app = self.make_app().start()
        self.display.xdotool("keydown", "ctrl+alt+w")
        time.sleep(1.6)  # auto-repeat starts after ~660 ms
        self.display.xdotool("keyup", "ctrl+alt+w")
        self.wait_captures(app, 1)
        self.press("ctrl+alt+w")  # a new press after the hold counts again
        self.wait_captures(app, 2)
        time.sleep(0.5)
        self.assertEqual(captures(app), 2)

    def test_a_shortcut_held_by_another_client_is_taken_once_free(self):
        holder = XClient(self.display, "grab", KEYCODE_W, CONTROL | MOD1)
        self.addCleanup(holder.stop)
        app = self.make_app().start()
        app.wait_log(r"^hotkey Ctrl \+ Alt \+ W unavailable, another app holds it$")
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=false")
        # Nothing of ours is left grabbed: the holder still gets the key,
        # and the app starts no capture.
        self.press("ctrl+alt+w")
        time.sleep(0.3)
        self.assertEqual(captures(app), 0)
        self.assertNotIn("hotkey Ctrl + Alt + W is free now", app.messages())
        # The lock variants the app did get were let go again: another
        # client can take the NumLock one.
        numlock = XClient(self.display, "grab", KEYCODE_W, CONTROL | MOD1 | NUM_LOCK)
        numlock.stop()
        holder.stop()
        app.wait_log(r"^hotkey Ctrl \+ Alt \+ W is free now$", timeout=8)
        self.press("ctrl+alt+w")
        self.wait_captures(app, 1)

    def test_an_invalid_text_falls_back_to_the_default(self):
        app = self.make_app(args=["--hotkey", "ctrl+alt+NoSuchKey"]).start()
        app.wait_log(r"^hotkey ctrl\+alt\+NoSuchKey is not valid, using the default$")
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        self.press("ctrl+alt+w")
        self.wait_captures(app, 1)

    def test_another_valid_text_is_grabbed_by_its_physical_key(self):
        app = self.make_app(args=["--hotkey", "shift+super+Digit4"]).start()
        app.wait_log(r"ready, hotkey Shift \+ Super \+ 4, active=true")
        self.press("ctrl+alt+w")
        self.press("shift+super+4")
        self.wait_captures(app, 1)
        time.sleep(0.3)
        self.assertEqual(captures(app), 1)

    def test_recording_suspends_and_a_change_takes_the_new_key_or_keeps_the_old(self):
        app = self.make_app().start()
        app.test_command("hotkey-suspend", answer=r"^test command hotkey-suspend$")
        self.press("ctrl+alt+w")  # not grabbed while recording
        time.sleep(0.3)
        self.assertEqual(captures(app), 0)
        # A combination another client holds: the old one comes back.
        holder = XClient(self.display, "grab", 53, CONTROL | SHIFT)  # X: evdev 45 + 8
        self.addCleanup(holder.stop)
        at = app.test_command("hotkey-change", "ctrl+shift+KeyX")
        app.wait_log(r"^could not set hotkey ctrl\+shift\+KeyX: Ctrl \+ Shift \+ X is taken by another app or by the system$",
                     after=at)
        app.wait_log(r"^hotkey change answered: Ctrl \+ Shift \+ X is taken by another app or by the system$", after=at)
        self.press("ctrl+alt+w")
        self.wait_captures(app, 1)
        # A free one replaces the old one.
        app.test_command("hotkey-suspend")
        app.test_command("hotkey-change", "shift+super+Digit4", answer=r"^hotkey set to shift\+super\+Digit4$")
        self.press("ctrl+alt+w")
        self.press("shift+super+4")
        self.wait_captures(app, 2)
        time.sleep(0.3)
        self.assertEqual(captures(app), 2)
        # A cancelled recording registers the current one again.
        app.test_command("hotkey-suspend")
        app.test_command("hotkey-cancel", answer=r"^hotkey registered again: true$")
        self.press("shift+super+4")
        self.wait_captures(app, 3)

    def test_keyboard_changes_keep_the_physical_key_and_follow_moved_modifiers(self):
        app = self.make_app().start()
        self.addCleanup(lambda: self.display.run(["setxkbmap", "us"]))
        # On the French layout the key that prints "w" is elsewhere; the
        # hotkey still sits on the key in the place of the US "W" (Z there).
        self.display.run(["setxkbmap", "fr"], check=True)
        time.sleep(0.5)
        self.press("ctrl+alt+z")
        self.wait_captures(app, 1)
        # No modifier moved: the grab was kept as it was, never let go (a
        # press in such a gap would be lost).
        self.assertFalse([m for m in app.messages() if "grabbed again" in m])
        # Alt moved to another modifier: the grab follows the new mapping.
        self.display.run(["setxkbmap", "us"], check=True)
        self.display.run(["xmodmap", "-e", "clear mod1", "-e", "add mod3 = Alt_L Alt_R"], check=True)
        self.assertRegex(self.display.run(["xmodmap", "-pm"]).stdout, r"mod3\s+Alt_L")
        app.wait_log(r"^hotkey Ctrl \+ Alt \+ W grabbed again after a keyboard change$")
        self.press("ctrl+alt+w")
        self.wait_captures(app, 2)

    def test_a_keyboard_change_onto_a_held_combination_is_taken_once_free(self):
        mod3 = 32
        holder = XClient(self.display, "grab", KEYCODE_W, CONTROL | mod3)
        self.addCleanup(holder.stop)
        app = self.make_app().start()
        app.wait_log(r"ready, hotkey Ctrl \+ Alt \+ W, active=true")
        self.addCleanup(lambda: self.display.run(["setxkbmap", "us"]))
        # Alt moves to Mod3, where another client holds Ctrl+Mod3+W.
        self.display.run(["xmodmap", "-e", "clear mod1", "-e", "add mod3 = Alt_L Alt_R"], check=True)
        app.wait_log(r"^hotkey Ctrl \+ Alt \+ W could not be taken again after a keyboard change: ")
        app.wait_log(r"^hotkey Ctrl \+ Alt \+ W unavailable, another app holds it$")
        holder.stop()
        app.wait_log(r"^hotkey Ctrl \+ Alt \+ W is free now$", timeout=8)
        self.press("ctrl+alt+w")
        self.wait_captures(app, 1)


class NoX11Test(unittest.TestCase):

    def test_offscreen_platform_gives_up(self):
        app = App(None, env={"QT_QPA_PLATFORM": "offscreen"})
        self.addCleanup(app.cleanup)
        app.start(wait_ready=False)
        app.wait_log(r"^cannot start: could not set up the hotkey \(there is no X11 connection .*\)$", timeout=30)
        # The start ends there: the app quits with a failure and nothing is ready.
        self.assertNotEqual(app.wait(timeout=30), 0)
        app.wait_log(r"^closed$")
        self.assertFalse(any(m.startswith("ready, hotkey") for m in app.messages()))


if __name__ == "__main__":
    unittest.main()
