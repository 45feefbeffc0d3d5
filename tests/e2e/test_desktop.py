"""The desktop helpers on a real X server with openbox: the window list,
the active window's program and giving it the focus back, the login entry,
handing files and links to xdg-open, and the palette on screen."""

import json
import os
import re
import stat
import tempfile
import time

from harness import wait_for
from desktop_support import DesktopDisplayTest, SessionBus, XClient


def target_lines(app, after):
    """The window targets of the listing that came after `after` messages."""
    msgs = app.messages()[after:]
    end = next(i for i, m in enumerate(msgs) if m.startswith("window targets: "))
    out = []
    for m in msgs[:end]:
        hit = re.match(r"^window target (.*) \| (.*) \| (-?\d+),(-?\d+) (\d+)x(\d+)$", m)
        if hit:
            out.append((hit.group(1), hit.group(2), *map(int, hit.groups()[2:])))
    return out


class WindowListTest(DesktopDisplayTest):

    def fixture(self, cls, title, w, h, x, y):
        client = XClient(self.display, "window", cls, title, w, h, x, y)
        self.addCleanup(client.stop)
        wait_for(lambda: self.display.windows_named(f"^{title}$"), what=f"window {title}")
        wait_for(lambda: "_NET_FRAME_EXTENTS(CARDINAL)" in
                 self.display.run(["xprop", "-id", str(client.window), "_NET_FRAME_EXTENTS"]).stdout,
                 what="the frame of " + title)
        return client

    def frame_of(self, client):
        """The window's frame on screen: the client area plus openbox's decorations."""
        info = self.display.run(["xwininfo", "-id", str(client.window)]).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        w = int(re.search(r"Width:\s+(\d+)", info).group(1))
        h = int(re.search(r"Height:\s+(\d+)", info).group(1))
        ext = self.display.run(["xprop", "-id", str(client.window), "_NET_FRAME_EXTENTS"]).stdout
        left, right, top, bottom = map(int, re.findall(r"\d+", ext.split("=")[1]))
        self.assertGreater(top, 0, "openbox draws a title bar")
        return (x - left, y - top, w + left + right, h + top + bottom)

    def list_targets(self, app):
        before = app.mark()
        app.test_command("window-targets", answer=r"^window targets: \d+$")
        return target_lines(app, before)

    def test_windows_front_to_back_with_frames_and_focus_given_back(self):
        app = self.make_app().start()
        alpha = self.fixture("FixtureAlpha", "Alpha window", 300, 200, 100, 120)
        beta = self.fixture("FixtureBeta", "Beta window", 420, 260, 600, 300)
        gone = self.fixture("FixtureGone", "Minimised window", 200, 200, 900, 500)
        small = self.fixture("FixtureSmall", "Tiny window", 30, 30, 50, 700)
        self.display.xdotool("windowminimize", gone.window)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in
                 self.display.run(["xprop", "-id", str(gone.window), "_NET_WM_STATE"]).stdout, what="minimised")
        app.test_command("theme-probe")  # a window of the app itself
        wait_for(lambda: self.display.windows_named("Quarlox theme probe"), what="the app's window")

        for front, back in ((alpha, beta), (beta, alpha)):
            self.display.xdotool("windowactivate", "--sync", front.window)
            wait_for(lambda: self.display.xdotool("getwindowfocus") == str(front.window), what="focus")
            targets = self.list_targets(app)
            names = [t[0] for t in targets]
            self.assertNotIn("FixtureGone", names)
            self.assertNotIn("FixtureSmall", names)
            self.assertFalse([n for n in names if n.lower().startswith("quarlox")], names)
            ours = [t for t in targets if t[0] in ("FixtureAlpha", "FixtureBeta")]
            self.assertEqual(len(ours), 2, targets)
            by_name = {"FixtureAlpha": alpha, "FixtureBeta": beta}
            expected_front = "FixtureAlpha" if front is alpha else "FixtureBeta"
            self.assertEqual(ours[0][0], expected_front)
            for name, title, *frame in ours:
                self.assertEqual(title, "Alpha window" if name == "FixtureAlpha" else "Beta window")
                self.assertEqual(tuple(frame), self.frame_of(by_name[name]))

        # Beta is in front now: the active window's program is Beta's.
        line = app.test_command("active-app", answer=r"^active app \d+$")[0]
        self.assertEqual(int(line.split()[-1]), beta.proc.pid)
        # Giving the focus back to Alpha's program.
        app.test_command("activate-app", alpha.proc.pid)
        wait_for(lambda: self.display.xdotool("getwindowfocus") == str(alpha.window), what="focus on Alpha")


class LoginItemTest(DesktopDisplayTest):

    def test_the_autostart_entry_follows_the_switch(self):
        app = self.make_app().start()
        entry = os.path.join(app.env["XDG_CONFIG_HOME"], "autostart", "quarlox.desktop")
        app.test_command("autostart", answer=r"^autostart off$")
        app.test_command("login-item", "on", answer=r"^login item on$")
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        exe = os.path.realpath(app.proc.args[0])
        self.assertIn(f'\nExec="{exe}"\n', text)
        self.assertTrue(text.startswith("[Desktop Entry]\n"))
        self.assertIn("\nType=Application\n", text)
        self.assertFalse(os.path.exists(entry + ".tmp"))
        app.test_command("autostart", answer=r"^autostart this app$")
        app.test_command("login-item", "off", answer=r"^login item off$")
        self.assertFalse(os.path.exists(entry))
        # Turning off what is off succeeds.
        app.test_command("login-item", "off", answer=r"^login item off$")
        # An older entry that starts another program is reported as such.
        os.makedirs(os.path.dirname(entry), exist_ok=True)
        with open(entry, "w", encoding="utf-8") as f:
            f.write('[Desktop Entry]\nType=Application\nExec="/opt/Old Quarlox/quarlox" --history\n')
        app.test_command("autostart", answer=r"^autostart other /opt/Old Quarlox/quarlox$")


RECORDER = """#!/bin/sh
# Records each run's arguments, one JSON list per line.
python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >> "{out}"
"""


class OpeningTest(DesktopDisplayTest):

    def test_xdg_open_gets_exactly_one_argument_and_refused_input_runs_nothing(self):
        bin_dir = tempfile.mkdtemp(prefix="quarlox-bin-")
        record = os.path.join(bin_dir, "runs.jsonl")
        tool = os.path.join(bin_dir, "xdg-open")
        with open(tool, "w") as f:
            f.write(RECORDER.format(out=record))
        os.chmod(tool, stat.S_IRWXU)
        app = self.make_app(env={"PATH": bin_dir + ":" + os.environ["PATH"],
                                 "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}).start()
        pictures = os.path.join(app.tmp, "my pictures; $(touch /tmp/x)")
        os.makedirs(pictures)
        picture = os.path.join(pictures, "shot one.PNG")
        with open(picture, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")

        def runs():
            try:
                with open(record) as f:
                    return [json.loads(line) for line in f]
            except FileNotFoundError:
                return []

        refused = [
            ("open-capture", "relative/shot.png", r"^did not open relative/shot.png: not a local picture$"),
            ("open-capture", os.path.join(pictures, "missing.png"), r"^did not open .*missing.png: not a local picture$"),
            ("open-capture", pictures, r"^did not open .*: not a local picture$"),
            ("show-in-folder", os.path.join(app.tmp, "a.gif"), r"^did not show .*a.gif: not a local picture$"),
            ("open-link", "http://example.com/", r"^did not open a link that is not an https address$"),
            ("open-link", "https://example.com/a b", r"^did not open a link that is not an https address$"),
        ]
        for command, argument, line in refused:
            app.test_command(command, argument, answer=line)
        link = "https://example.com/?q=1&x=$(id)'quoted'"
        app.test_command("open-capture", picture)
        app.test_command("open-link", link)
        app.test_command("show-in-folder", picture)
        wait_for(lambda: len(runs()) >= 3, what="three xdg-open runs")
        time.sleep(0.3)
        # The refused ones ran nothing; each run got exactly one argument.
        self.assertEqual(sorted(runs()), sorted([[picture], [link], [pictures]]))
        self.assertFalse([m for m in app.messages() if "link" in m and "example.com" in m],
                         "a refused link is not logged")


    def test_without_a_session_bus_the_programs_it_opens_get_no_bus_address(self):
        """The app keeps D-Bus from launching a bus for itself only: what it
        opens may launch one of its own."""
        bin_dir = tempfile.mkdtemp(prefix="quarlox-bin-")
        record = os.path.join(bin_dir, "bus.txt")
        tool = os.path.join(bin_dir, "xdg-open")
        with open(tool, "w") as f:
            f.write(f'#!/bin/sh\necho "${{DBUS_SESSION_BUS_ADDRESS-unset}}" >> "{record}"\n')
        os.chmod(tool, stat.S_IRWXU)
        app = self.make_app(env={"PATH": bin_dir + ":" + os.environ["PATH"], "DBUS_SESSION_BUS_ADDRESS": None}).start()
        picture = os.path.join(app.tmp, "shot.png")
        with open(picture, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")

        def lines():
            try:
                with open(record) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        app.test_command("open-capture", picture)
        app.test_command("show-in-folder", picture)
        self.assertEqual(wait_for(lambda: lines() if len(lines()) >= 2 else None, what="two xdg-open runs"),
                         ["unset", "unset"])


class NothingOpensFoldersTest(DesktopDisplayTest):

    def test_show_in_folder_with_no_program_for_folders_says_so(self):
        # No file manager on a bus, and the real xdg-open finds no program for
        # folders (no desktop entries, no browser).
        empty = tempfile.mkdtemp(prefix="quarlox-no-apps-")
        app = self.make_app(env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus",
                                 "XDG_DATA_DIRS": empty, "XDG_DATA_HOME": empty, "BROWSER": "",
                                 "XDG_CURRENT_DESKTOP": "", "DESKTOP_SESSION": ""}).start()
        picture = os.path.join(app.tmp, "shot.png")
        with open(picture, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        app.test_command("show-in-folder", picture,
                         answer=rf"^could not show {re.escape(picture)}: no program to open folders with was found$")


class PaletteOnScreenTest(DesktopDisplayTest):

    def test_window_background_is_the_active_palette(self):
        app = self.make_app().start()
        app.test_command("theme-probe")
        wid = wait_for(lambda: self.display.windows_named("Quarlox theme probe"), what="probe")[0]
        geo = self.display.xdotool("getwindowgeometry", wid)
        x, y = map(int, re.search(r"Position: (\d+),(\d+)", geo).groups())
        w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", geo).groups())
        cx, cy = x + w // 2, y + h // 2
        for key, colour in (("voruzu", None), ("ocean", 0x0E1318), ("ember", 0x151110), ("midnight", 0x000000),
                            ("system", 0xF6F4F9), ("voruzu", 0x111015)):
            if colour is None:
                colour = 0x111015
            else:
                app.test_command("set-theme", key)
            self.display.pixel(cx, cy, colour)


GSETTINGS = """#!/bin/sh
# A desktop whose screenshot keys are Print and Shift+Print.
echo "$@" >> "{out}"
case "$2" in
  org.gnome.shell.keybindings)
    echo "org.gnome.shell.keybindings screenshot ['<Shift>Print']"
    echo "org.gnome.shell.keybindings show-screenshot-ui ['Print']"
    echo "org.gnome.shell.keybindings toggle-overview ['<Super>s']";;
  *) echo "No such schema" >&2; exit 1;;
esac
"""

KEYBOARD_TOOL = """#!/bin/sh
echo "$@" >> "{out}"
"""


class DesktopSettingsTest(DesktopDisplayTest):

    def tool_dir(self, tools):
        d = tempfile.mkdtemp(prefix="quarlox-bin-")
        for name, text in tools.items():
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write(text.format(out=os.path.join(d, name + ".runs")))
            os.chmod(path, stat.S_IRWXU)
        return d

    def test_desktop_screenshot_keys_and_keyboard_settings(self):
        d = self.tool_dir({"gsettings": GSETTINGS, "gnome-control-center": KEYBOARD_TOOL})
        app = self.make_app(env={"PATH": d + ":/usr/bin:/bin"}).start()
        for text, answer in (("shift+PrintScreen", "true"), ("ctrl+alt+KeyW", "false"),
                             ("PrintScreen", "true"), ("super+KeyS", "false")):
            app.test_command("system-takes", text, answer=rf"^system takes {re.escape(text)}: {answer}$")
        with open(os.path.join(d, "gsettings.runs")) as f:
            self.assertIn("list-recursively org.gnome.shell.keybindings", f.read())
        app.test_command("keyboard-shortcuts")
        runs = os.path.join(d, "gnome-control-center.runs")
        wait_for(lambda: os.path.exists(runs), what="the keyboard settings")
        with open(runs) as f:
            self.assertEqual(f.read(), "keyboard\n")

    def test_no_desktop_means_no_screenshot_keys_and_a_log_line(self):
        d = self.tool_dir({})
        app = self.make_app(env={"PATH": d + ":/usr/bin:/bin"}).start()
        app.test_command("keyboard-shortcuts", answer=r"^no keyboard settings of the desktop are installed$")


class CornerWindowTest(DesktopDisplayTest):

    def geometry(self, name):
        wid = wait_for(lambda: self.display.windows_named(name), what=name)[0]
        info = self.display.run(["xwininfo", "-id", str(wid)]).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        w = int(re.search(r"Width:\s+(\d+)", info).group(1))
        h = int(re.search(r"Height:\s+(\d+)", info).group(1))
        return wid, (x, y, w, h), "IsViewable" in info

    def test_at_scale_two_the_corner_is_in_root_pixels(self):
        app = self.make_app(env={"QT_SCALE_FACTOR": "2"}).start()
        self.display.xdotool("mousemove", 500, 500)
        app.test_command("corner-probe", "prepare")
        app.test_command("corner-probe", "reveal")
        # 340x78 points are 680x156 pixels; the margins count double too.
        wait_for(lambda: self.geometry("Quarlox corner probe")[1] == (1920 - 2 * (14 + 340), 1080 - 2 * (14 - 16 + 78),
                                                                      680, 156),
                 what="the window in the corner at scale 2")

    def test_a_prepared_window_waits_off_screen_until_revealed_in_the_corner(self):
        app = self.make_app().start()
        self.display.xdotool("mousemove", 500, 500)
        app.test_command("corner-probe", "prepare", answer=r"^corner probe prepare")
        wait_for(lambda: self.geometry("Quarlox corner probe")[2], what="the prepared window mapped")
        _, (x, y, w, h), _ = self.geometry("Quarlox corner probe")
        self.assertTrue(x + w <= 0 or y + h <= 0, (x, y, w, h))
        app.test_command("corner-probe", "reveal", answer=r"^corner probe reveal")
        # 340x78 points, 14 in from the right edge, bottom 14 - 16 up (no panels: the whole screen).
        wait_for(lambda: self.geometry("Quarlox corner probe")[1] == (1920 - 14 - 340, 1080 - 14 + 16 - 78, 340, 78),
                 what="the window in the corner")
        self.assertNotEqual(self.display.xdotool("getwindowfocus"),
                            str(self.geometry("Quarlox corner probe")[0]), "revealing takes no focus")
        app.test_command("corner-probe", "show")
        wid = self.geometry("Quarlox corner probe")[0]
        wait_for(lambda: self.display.xdotool("getwindowfocus") == str(wid), what="the focus on the shown window")


class DesktopBusTest(DesktopDisplayTest):
    """With a session bus: the portal's light/dark preference and the file
    manager's ShowItems."""

    def test_system_theme_follows_the_portal_and_reveal_asks_the_file_manager(self):
        record = os.path.join(tempfile.mkdtemp(prefix="quarlox-bus-"), "shown.txt")
        bus = SessionBus(self.display, record, scheme=1)  # the desktop prefers dark
        self.addCleanup(bus.stop)
        bin_dir = tempfile.mkdtemp(prefix="quarlox-bin-")
        opened = os.path.join(bin_dir, "runs.jsonl")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(RECORDER.format(out=opened))
        os.chmod(os.path.join(bin_dir, "xdg-open"), stat.S_IRWXU)
        app = self.make_app(env={**bus.env, "PATH": bin_dir + ":" + os.environ["PATH"]}).start()
        app.test_command("theme-probe")
        wid = wait_for(lambda: self.display.windows_named("Quarlox theme probe"), what="probe")[0]
        geo = self.display.xdotool("getwindowgeometry", wid)
        x, y = map(int, re.search(r"Position: (\d+),(\d+)", geo).groups())
        cx, cy = x + 200, y + 150
        app.test_command("set-theme", "system")
        self.display.pixel(cx, cy, 0x111015)  # voruzu for a dark desktop
        bus.set_scheme(2)
        self.display.pixel(cx, cy, 0xF6F4F9)  # paper once the desktop turns light
        bus.set_scheme(1)
        self.display.pixel(cx, cy, 0x111015)  # voruzu again

        picture = os.path.join(app.tmp, "a shot #1.png")
        with open(picture, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        asked = app.test_command("show-in-folder", picture)
        wait_for(lambda: os.path.exists(record), what="ShowItems")
        with open(record) as f:
            self.assertEqual(f.read(), "file://" + picture.replace(" ", "%20").replace("#", "%23") + "\n")
        # The answer came back: only a failed call would have opened the folder.
        app.wait_log(r"^the file manager was asked to show a capture$", after=asked)
        self.assertFalse(os.path.exists(opened), "the file manager showed it: no folder opened")

        # A name that is not UTF-8 reaches the file manager byte for byte.
        latin1 = os.path.join(os.fsencode(app.tmp), b"caf\xe9.png")
        with open(latin1, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        app.send(b"test show-in-folder " + latin1)
        wait_for(lambda: open(record, "rb").read().count(b"\n") == 2, what="the second ShowItems")
        with open(record, "rb") as f:
            self.assertEqual(f.read().split(b"\n")[1], b"file://" + os.fsencode(app.tmp) + b"/caf%E9.png")
