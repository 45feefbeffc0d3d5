"""The paste queue with real programs on the other end: KolourPaint (which
reads every new clipboard to see whether it can paste), mtPaint, commands
typed into a terminal, and CopyQ keeping a copy of each offer. Three captures
in red, green and blue are on the queue; each program's pastes must give
them in turn, as its windows or the files it saves show. KolourPaint also
takes them from the History page, copied there as a person does while
KolourPaint is open behind it or started afterwards."""

import os
import re
import subprocess
import time

from capture_support import click, differing_pixels, focused_window, wait_focus, window_geometry
from harness import DisplayTest, end_process, poll, wait_for
from main_window_support import Capture, click_element, text_of, wait_main_window, wait_page, wait_text, write_history
from paste_support import (COLOURS, CopyQ, Keyboard, SessionBus, colour_count, coloured_captures, own_home, pasting,
                           solid_png, text_lines)

AREA = 240 * 160  # pixels of one capture
ALL_PASTED = r"^pasted all 3 captures in the paste queue$"


def content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def client_windows(display, wm_class):
    """The window manager's client windows whose class is `wm_class`."""
    listed = display.run(["xprop", "-root", "_NET_CLIENT_LIST"]).stdout
    out = []
    for w in re.findall(r"0x[0-9a-fA-F]+", listed):
        if f'"{wm_class}"' in display.run(["xprop", "-id", w, "WM_CLASS"]).stdout:
            out.append(int(w, 16))
    return out


class QueueOfThree(DisplayTest):
    """Three coloured captures put on the queue as the History page's copy of
    several captures does; what the queue logs as it goes."""

    def setUp(self):
        self.app = self.make_app()
        self.app.start()
        self.files = coloured_captures(os.path.join(self.app.tmp, "captures"))
        self.want = [content(f) for f in self.files]

    def copy(self):
        """Puts the three captures on the queue; returns the log position
        taken before the copy."""
        at = self.app.mark()
        self.app.test_command("paste-copy", "\t".join(self.files))
        self.app.wait_log(pasting(1, 3), after=at)
        return at

    def count(self, pattern):
        return sum(1 for m in self.app.messages() if re.search(pattern, m))

    def moved_on(self, pasted):
        """The line that follows the `pasted`-th paste: the next capture's toast."""
        return pasting(pasted + 1, 3) if pasted < 3 else ALL_PASTED

    def assert_still_on(self, position):
        """Capture `position` is still on offer: nothing moved the queue on."""
        self.assertEqual(self.count(self.moved_on(position)), 0, f"the queue moved past capture {position}")

    def assert_all_in_turn(self):
        self.assertEqual(self.count(r"^toast Pasting"), 3)
        self.assertEqual(self.count(ALL_PASTED), 1)
        self.assertEqual(self.count(r"something else was copied"), 0)

    def start(self, argv, name, cwd=None, **env):
        """A program with a home of its own, ended by its own id."""
        p = subprocess.Popen(argv, env={**self.display.env, **own_home(os.path.join(self.app.tmp, name)), **env},
                             cwd=cwd or self.app.tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, p)
        return p

    def colours(self, window):
        """How many pixels of each capture's colour a picture of the window holds."""
        shot = os.path.join(self.app.tmp, f"window-{window}.png")
        self.display.run(["import", "-window", str(window), shot], check=True)
        return [colour_count(shot, c) for c in COLOURS]


class KolourPaintCase(QueueOfThree):
    def start_kolourpaint(self):
        bus = SessionBus()
        self.addCleanup(bus.stop)
        self.start(["kolourpaint"], "kolourpaint", DBUS_SESSION_BUS_ADDRESS=bus.address)
        main = poll(lambda: client_windows(self.display, "kolourpaint"), lambda ws: len(ws) == 1, timeout=60,
                    what="KolourPaint's window")[0]
        self.display.xdotool("windowactivate", "--sync", main)
        wait_focus(self.display, main)
        return main

    def three_pastes_in_new_windows(self):
        shown = [self.start_kolourpaint()]
        self.pastes_in_new_windows(shown, self.copy())

    def pastes_in_new_windows(self, shown, offered, looked=True):
        """Three Ctrl+Shift+V into the focused KolourPaint, whose windows are
        `shown`, after the offer at log position `offered`."""
        for k in range(3):
            # KolourPaint reads each new offer by itself, as CopyQ does; those
            # reads move nothing. After a paste it is still that paste until
            # another key press.
            if looked or k > 0:
                self.app.wait_log(rf"^(a (program|clipboard manager) read capture {k + 1} of 3 .* which is not a paste"
                                  rf"|the program that pasted capture {k} of 3 read again .*)$",
                                  timeout=20, after=offered)
            time.sleep(2)
            self.assert_still_on(k + 1)
            offered = self.app.mark()
            self.display.xdotool("key", "ctrl+shift+v")  # Paste in New Window
            window = poll(lambda: [w for w in client_windows(self.display, "kolourpaint") if w not in shown],
                          lambda ws: len(ws) == 1, timeout=30, what="a new KolourPaint window")[0]
            shown.append(window)
            wait_focus(self.display, window)
            poll(lambda: self.colours(window),
                 lambda seen: seen[k] > AREA * 0.8 and all(seen[j] == 0 for j in range(3) if j != k),
                 timeout=20, what=f"capture {k + 1} in the new window")
            self.app.wait_log(self.moved_on(k + 1), after=offered)
        self.assert_all_in_turn()


class PasteIntoKolourPaint(KolourPaintCase):
    def test_three_pastes_give_three_windows_with_the_captures_in_turn(self):
        self.three_pastes_in_new_windows()

    def test_the_same_with_copyq_running(self):
        CopyQ(self, self.display, os.path.join(self.app.tmp, "copyq"))
        self.three_pastes_in_new_windows()
        # CopyQ kept a copy of each capture offered; none of them was a paste.
        for k in range(3):
            self.app.wait_log(rf"^a clipboard manager read capture {k + 1} of 3 .* which is not a paste$")


class PasteFromTheHistoryPage(KolourPaintCase):
    """The History page holds the three captures, oldest red; they are copied
    there with the keys or the button while KolourPaint waits behind it."""

    def setUp(self):
        self.app = self.make_app()
        captures = [Capture(i, "#%02X%02X%02X" % c, title=f"c{i + 1}", size=(240, 160)) for i, c in enumerate(COLOURS)]
        write_history(self.app, captures)
        self.app.start(["--history"])
        self.window = wait_main_window(self.app)
        wait_page(self.app, "History")

    def copy_there(self, button=False):
        """The History window in front, its three captures copied; returns
        the log position taken before the copy."""
        self.display.xdotool("windowactivate", "--sync", self.window)
        wait_focus(self.display, self.window)
        at = self.app.mark()
        click_element(self.app, "history-grid")
        self.display.xdotool("key", "ctrl+a")
        if button:
            wait_text(self.app, "picked-0", "Copy 3 images")
            at = self.app.mark()
            click_element(self.app, "picked-0")
        else:
            at = self.app.mark()
            self.display.xdotool("key", "ctrl+c")
        wait_text(self.app, "history-notice", "Copied 3 images. Each Ctrl+V pastes the next one.")
        self.app.wait_log(pasting(1, 3), after=at)
        return at

    def focus(self, window):
        self.display.xdotool("windowactivate", "--sync", window)
        wait_focus(self.display, window)

    def behind(self, button=False):
        main = self.start_kolourpaint()
        offered = self.copy_there(button)
        # KolourPaint, behind the History window, looks at the new clipboard.
        self.app.wait_log(r"^a (program|clipboard manager) read capture 1 of 3 .* which is not a paste$", timeout=20,
                          after=offered)
        time.sleep(1)
        self.assert_still_on(1)
        self.focus(main)
        self.pastes_in_new_windows([main], offered)
        self.assert_all_in_turn()

    def test_copied_with_the_keys_while_kolourpaint_is_behind(self):
        self.behind()

    def test_copied_with_the_button_while_kolourpaint_is_behind(self):
        self.behind(button=True)

    def test_copied_with_copyq_running(self):
        CopyQ(self, self.display, os.path.join(self.app.tmp, "copyq"))
        self.behind()

    def test_kolourpaint_started_after_the_copy(self):
        offered = self.copy_there()
        time.sleep(2)
        main = self.start_kolourpaint()
        time.sleep(2)
        self.assert_still_on(1)
        self.pastes_in_new_windows([main], offered, looked=False)
        self.assert_all_in_turn()


class PasteIntoMtPaint(QueueOfThree):
    IMPORT = re.compile(r"\bImport\s+Clipboard\s+from\s+System\b", re.I)

    def edit_menu(self):
        """mtPaint's open Edit menu: its popup window, or None."""
        for w in self.display.run(["xdotool", "search", "--onlyvisible", "--class", "mtpaint"]).stdout.split():
            info = self.display.run(["xwininfo", "-id", w]).stdout
            if "Override Redirect State: yes" not in info:
                continue
            if int(re.search(r"Height:\s+(\d+)", info).group(1)) > 300:
                return int(w)
        return None

    def menu_row(self, menu, label):
        """Where the menu shows `label`, read off a picture of it: the row's
        middle in root pixels, or None while it is not drawn yet."""
        shot = os.path.join(self.app.tmp, "menu.png")
        if self.display.run(["import", "-window", str(menu), shot], timeout=60).returncode != 0:
            return None
        for text, (x, y, w, h) in text_lines(shot):
            if label.search(text):
                x0, y0, _, _ = window_geometry(self.display, menu)
                return x0 + x + w // 2, y0 + y + h // 2
        return None

    def saved(self, path, k):
        try:
            return os.path.exists(path) and differing_pixels(path, self.files[k]) == 0
        except AssertionError:  # still being written
            return False

    def test_three_imports_give_the_captures_in_turn(self):
        home = os.path.join(self.app.tmp, "mtpaint")
        canvas = solid_png(os.path.join(self.app.tmp, "canvas.png"), (255, 255, 255), 400, 300)
        self.start(["mtpaint", canvas], "mtpaint")
        main = poll(lambda: self.display.windows_named(r"^mtPaint .*canvas\.png$"), lambda ws: len(ws) == 1,
                    timeout=30, what="mtPaint's window")[0]
        self.copy()
        for k in range(3):
            time.sleep(1)
            self.assert_still_on(k + 1)
            self.display.xdotool("windowactivate", "--sync", main)
            # Out of the menu's way: a row under the pointer is drawn highlighted.
            self.display.xdotool("mousemove", 1900, 1060)
            self.display.xdotool("key", "alt+e")
            menu = poll(self.edit_menu, lambda found: found is not None, what="the Edit menu")
            row = poll(lambda: self.menu_row(menu, self.IMPORT), lambda found: found is not None, timeout=60,
                       step=0.5, what="Import Clipboard from System in the Edit menu")
            at = self.app.mark()
            click(self.display, *row)
            self.app.wait_log(self.moved_on(k + 1), after=at)
            # mtPaint saves what it imported to its clipboard file k + 1.
            wait_for(lambda: focused_window(self.display) == main, what="mtPaint's focus")
            self.display.xdotool("key", f"ctrl+F{k + 1}")
            saved = os.path.join(home, f".clipboard{k + 1}")
            wait_for(lambda: self.saved(saved, k), timeout=20, what=f"mtPaint's clipboard file {k + 1}")
        self.assert_all_in_turn()


class PasteFromATerminal(QueueOfThree):
    def test_commands_typed_into_a_terminal_paste_in_turn(self):
        folder = os.path.join(self.app.tmp, "pasted")
        os.makedirs(folder)
        self.start(["xterm", "-geometry", "100x10+200+200", "-e", "bash", "--norc", "--noprofile"], "xterm",
                   cwd=folder)
        terminal = poll(lambda: client_windows(self.display, "XTerm"), lambda ws: len(ws) == 1, timeout=30,
                        what="the terminal")[0]
        self.display.xdotool("windowactivate", "--sync", terminal)
        wait_focus(self.display, terminal)
        keyboard = Keyboard(self.display)
        self.addCleanup(keyboard.close)
        at = self.copy()
        # A read at once, as a clipboard manager reads, with no key pressed.
        # The programs run next get the X ids this one had.
        at_once = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"],
                                 env=self.display.env, capture_output=True, timeout=10).stdout
        self.assertEqual(at_once, self.want[0])
        self.app.wait_log(r"^a clipboard manager read capture 1 of 3 .* which is not a paste$", after=at)
        time.sleep(1)
        for k in range(3):
            self.assert_still_on(k + 1)
            out = os.path.join(folder, f"paste{k + 1}.png")
            at = self.app.mark()
            keyboard.type(f"xclip -selection clipboard -t image/png -o > {out}\n")
            wait_for(lambda: content(out) == self.want[k], timeout=20, what=f"paste {k + 1} in its file")
            self.app.wait_log(self.moved_on(k + 1), after=at)
            time.sleep(1)
        self.assert_all_in_turn()


if __name__ == "__main__":
    import unittest
    unittest.main()
