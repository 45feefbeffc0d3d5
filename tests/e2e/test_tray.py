"""The tray icon under a tray host: it docks (also when the host starts after
the app), a left click opens the main window, the menu's entries do their
jobs, and Quit ends the app cleanly and takes the icon away."""

import os
import tempfile
import unittest

from harness import DisplayTest, poll, wait_for
from capture_support import write_settings
from desktop_support import SessionBus
from main_window_support import close_window, main_windows, wait_main_window, wait_page
from tray_support import choose, click_icon, contrast, dark_box, icon_colours, menu_open, slot_colours, start_tray_host, \
    stop_tray_host, tray_icon, wait_icon

# Nothing answers here, so an asked check fails at once without the network.
NO_FEED = {"QUARLOX_FEED_BASE": "https://127.0.0.1:9/"}


class TrayTest(DisplayTest):
    def host(self):
        p = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, p)
        return p

    def later_run(self):
        """An app that is past its first run, so no window opens by itself."""
        app = self.make_app(env=NO_FEED)
        os.makedirs(app.home, exist_ok=True)
        with open(app.path("settings.json"), "w", encoding="utf-8") as f:
            f.write("{}")
        return app

    def test_icon_clicks_menu_and_quit(self):
        self.host()
        app = self.later_run().start()
        wait_icon(self.display)
        self.assertNotIn("tray icon failed", app.log())
        # The emblem in the tint for a light panel (the virtual display's look).
        wait_for(lambda: icon_colours(self.display).get("#18181B", 0) > 50, timeout=10, what="the tinted emblem")

        click_icon(self.display, 1)
        window = wait_main_window(app)
        wait_page(app, "History")
        self.assertIsNone(menu_open(self.display))  # a left click opens no menu
        for entry in ("Settings", "History"):
            choose(self.display, entry)
            wait_page(app, entry)
            self.assertEqual(main_windows(app), [window])
        close_window(self.display, window)
        wait_for(lambda: not main_windows(app), what="the window to close")
        choose(self.display, "Check for updates")
        app.wait_log(r"^checking for an update, asked from the tray$")
        app.wait_log(r"^could not check for an update when asked: asking for https://127\.0\.0\.1:9/linux/latest\.json: ")
        app.wait_log(r"^toast CheckFailed: Could not check for updates \| asking for https://127\.0\.0\.1:9/")
        # The right clicks that opened the menus raised no action of their own.
        self.assertEqual(main_windows(app), [])

        choose(self.display, "Quit Quarlox")
        self.assertEqual(app.wait(timeout=15), 0)
        app.wait_log(r"^closed$")
        messages = [m.strip() for m in app.messages()]
        tail = [m for m in messages if m in ("quit from the tray menu", "the app is quitting", "closed")]
        self.assertEqual(tail, ["quit from the tray menu", "the app is quitting", "closed"])
        self.assertEqual(messages[-1], "closed")
        wait_for(lambda: tray_icon(self.display) is None, timeout=10, what="the icon to go")

    def test_the_emblem_follows_the_panel_not_the_desktops_look(self):
        # trayer's panel is light: a dark desktop preference leaves the
        # emblem in the tint for a light panel.
        self.host()
        bus = SessionBus(self.display, os.path.join(tempfile.mkdtemp(prefix="quarlox-bus-"), "shown.txt"), scheme=1)
        self.addCleanup(bus.stop)
        app = self.make_app(env={**NO_FEED, **bus.env})
        write_settings(app.home, theme="voruzu")  # a fixed theme: the portal changes no palette
        app.start()
        tint = lambda colour: lambda: icon_colours(self.display).get(colour, 0) > 50
        wait_for(tint("#18181B"), timeout=10, what="the tint for trayer's light panel")
        bus.set_scheme(2)
        bus.set_scheme(1)
        wait_for(tint("#18181B"), timeout=10, what="the light panel's tint still")
        self.assertEqual(icon_colours(self.display).get("#FFFFFF", 0), 0)

    def test_icon_docks_when_the_tray_host_starts_later(self):
        self.assertIsNone(tray_icon(self.display))
        app = self.later_run().start()
        app.wait_log(r"^tray icon failed: ")
        self.host()
        wait_icon(self.display)
        click_icon(self.display, 1)
        wait_main_window(app)


class TrayOnPanels(DisplayTest):
    """The emblem on real panels, dark and light: its tint is chosen by the
    pixels of the panel behind it."""

    pictures = tempfile.mkdtemp(prefix="quarlox-tray-panels-")

    def app_on(self, argv, name):
        host = self.display.start_process(argv)
        self.addCleanup(stop_tray_host, self.display, host)
        app = self.make_app(env=NO_FEED)
        write_settings(app.home, theme="paper")  # light windows: the desktop's look is no help
        app.start()
        return poll(lambda: slot_colours(self.display, self.pictures, name),
                    lambda seen: seen is not None and contrast(*seen) >= 3, timeout=15,
                    what=f"the emblem standing out on {name}'s panel")

    def test_the_emblem_stands_out_on_tint2s_dark_panel(self):
        panel, emblem = self.app_on(["tint2"], "tint2")
        self.assertEqual(panel, "#000000")  # tint2's own default panel
        self.assertEqual(emblem, "#FFFFFF")

    def test_the_emblem_stands_out_on_trayers_light_panel(self):
        panel, emblem = self.app_on(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                     "--width", "120", "--height", "24", "--SetDockType", "true"], "trayer")
        self.assertEqual(emblem, "#18181B")


class TrayAtScaleTwo(DisplayTest):
    """At Xft.dpi 192 the emblem sits whole in the middle of the slot trayer gives."""

    def test_the_emblem_is_centred_in_its_slot(self):
        self.display.run(["xrdb", "-merge"], input="Xft.dpi: 192\n", check=True)
        self.addCleanup(self.display.run, ["xrdb", "-remove"])
        p = start_tray_host(self.display)
        self.addCleanup(stop_tray_host, self.display, p)
        app = self.make_app(env={**NO_FEED, "QT_FONT_DPI": ""})
        os.makedirs(app.home, exist_ok=True)
        with open(app.path("settings.json"), "w", encoding="utf-8") as f:
            f.write("{}")
        app.start()
        margins, size = wait_for(lambda: dark_box(self.display), what="the emblem drawn")
        left, top, right, bottom = margins
        self.assertLessEqual(abs(left - right), 1, f"margins {margins} in a slot of {size}")
        self.assertLessEqual(abs(top - bottom), 1, f"margins {margins} in a slot of {size}")


if __name__ == "__main__":
    unittest.main()
