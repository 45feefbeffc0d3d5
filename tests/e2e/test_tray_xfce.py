"""The tray emblem on Xfce's panel (xfce4-panel 4.18 with its notification
area, xfsettingsd and a session bus), dark and light themes: started after
the panel is up, the panel's notification area draws the item itself as a
StatusNotifier host; started before, the item docks into it through XEmbed
once the panel comes. Either way the emblem stands out on the panel by at
least 3:1 in a picture of the real screen."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import DisplayTest, end_process, poll, wait_for
from capture_support import write_settings
from tray_support import emblem_on_panel, picture_colours

NO_FEED = {"QUARLOX_FEED_BASE": "https://127.0.0.1:9/"}

PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="{dark_mode}"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=960;y=1066"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

XSETTINGS_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xsettings" version="1.0">
  <property name="Net" type="empty">
    <property name="ThemeName" type="string" value="{theme}"/>
  </property>
</channel>
"""

# The themes, and whether the panel's own dark mode is on (Xfce's default
# panel has it on: Greybird's panel is dark then, though the theme is light).
THEMES = [("Greybird-dark", True), ("Adwaita-dark", True), ("Greybird", True), ("Adwaita", False)]

WATCHER = "org.kde.StatusNotifierWatcher"


def have_xfce():
    return all(shutil.which(p) for p in ("xfce4-panel", "xfsettingsd", "xfconf-query", "dbus-daemon"))


class XfceSession:
    """A session bus, xfsettingsd and (on request) xfce4-panel with only its
    notification area, all with a configuration of their own; each ended by
    its own id."""

    def __init__(self, display, theme, dark_mode):
        self.display = display
        self.folder = tempfile.mkdtemp(prefix="quarlox-xfce-")
        channels = os.path.join(self.folder, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels)
        with open(os.path.join(channels, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML.format(dark_mode="true" if dark_mode else "false"))
        with open(os.path.join(channels, "xsettings.xml"), "w") as f:
            f.write(XSETTINGS_XML.format(theme=theme))
        self.env = {**display.env, "HOME": self.folder, "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
                    "XDG_RUNTIME_DIR": self.folder}
        self.procs = []
        # xfconfd comes by bus activation and takes the bus daemon's environment.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        bus.stdout.close()
        if not address:
            raise AssertionError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus_env = {"DBUS_SESSION_BUS_ADDRESS": address}
        self.spawn(["xfsettingsd", "--no-daemon", "--replace"])
        self.panel = None

    def spawn(self, argv):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def has_watcher(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                            "org.freedesktop.DBus.NameHasOwner", f"string:{WATCHER}"],
                           env=self.env, capture_output=True, text=True, timeout=10)
        return "boolean true" in r.stdout

    def panel_window(self):
        """(x, y, width, height) of the panel's bar, or None."""
        import re
        for line in self.display.run(["xwininfo", "-root", "-tree"]).stdout.split("\n"):
            m = re.match(r"\s*0x[0-9a-f]+ \"xfce4-panel\": .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m and int(m.group(1)) == 1920:
                w, h, x, y = (int(v) for v in m.groups())
                return x, y, w, h
        return None

    def start_panel(self):
        self.panel = self.spawn(["xfce4-panel", "--disable-wm-check"])
        wait_for(self.panel_window, timeout=30, what="xfce4-panel's bar")
        wait_for(self.has_watcher, timeout=30, what="the notification area's StatusNotifier watcher")

    def stop(self):
        for p in reversed(self.procs):
            end_process(p, timeout=5)
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipUnless(have_xfce(), "xfce4-panel, xfsettingsd and dbus-daemon are needed")
class XfcePanelTest(DisplayTest):
    pictures = os.environ.get("QUARLOX_E2E_PICTURES") or tempfile.mkdtemp(prefix="quarlox-xfce-tray-")

    def measure(self, session, name):
        """The emblem on the panel in a picture of the whole screen."""
        def seen():
            bar = session.panel_window()
            if not bar:
                return None
            shot = os.path.join(self.pictures, f"{name}.png")
            self.display.run(["import", "-window", "root", shot])
            x, y, w, h = bar
            return emblem_on_panel(picture_colours(shot, x, y, w, h))
        return poll(seen, lambda m: m is not None and m["contrast"] >= 3, timeout=30,
                    what=f"the emblem standing out on the panel ({name})", show=str)

    def test_the_emblem_stands_out_on_xfces_panel_in_every_theme_and_start_order(self):
        figures = []
        for theme, dark_mode in THEMES:
            for order in ("after the panel", "before the panel"):
                with self.subTest(theme=theme, order=order):
                    session = XfceSession(self.display, theme, dark_mode)
                    try:
                        if order == "after the panel":
                            session.start_panel()
                        app = self.make_app(env={**NO_FEED, **session.bus_env})
                        write_settings(app.home, theme="paper")  # light windows: no help from the app's theme
                        app.start()
                        if order == "before the panel":
                            app.wait_log(r"^tray icon failed: no tray host is running yet", after=app.started)
                            session.start_panel()
                        figure = self.measure(session, f"xfce-{theme}-{order.replace(' ', '-')}")
                        figures.append((theme, order, figure))
                        app.stop()
                    finally:
                        session.stop()
        for theme, order, figure in figures:
            print(f"{theme}, started {order}: {figure}")


if __name__ == "__main__":
    unittest.main()
