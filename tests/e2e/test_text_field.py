"""The text field under a real X display: typing, the clipboard keys and a
dead-key composition through Qt's compose input method, in a small program
that hosts one field under the kit's title bar (whose drag moves the window)."""

import os
import re
import subprocess
import time
import tempfile
import unittest

from harness import DisplayTest, end_process, wait_for

BUILD = os.environ.get("QUARLOX_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
HOST = os.path.abspath(os.path.join(BUILD, "tests", "text-field-host"))


class Host:
    """One run of the host program; its field reports through a file."""

    def __init__(self, display, extra_env=None, args=()):
        self.display = display
        fd, self.out = tempfile.mkstemp(prefix="text-field-", suffix=".log")
        os.close(fd)
        env = display.env
        env.update({"QT_FONT_DPI": "96", "LC_ALL": "C.UTF-8"})
        env.pop("QT_IM_MODULE", None)
        env.update(extra_env or {})
        self.proc = display.start_process([HOST, "--out", self.out, *args], env=env)
        wait_for(lambda: display.windows_named("text field host"), timeout=15, what="the host window")
        self.window = display.windows_named("text field host")[0]
        display.xdotool("windowactivate", "--sync", self.window)
        wait_for(lambda: self.focused(), timeout=10, what="the field's focus")

    def lines(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read().splitlines()

    def focused(self):
        focus = [l for l in self.lines() if l.startswith("focus ")]
        return bool(focus) and focus[-1] == "focus 1"

    def text(self):
        texts = [l for l in self.lines() if l.startswith("text")]
        if not texts:
            return ""
        return bytes.fromhex(texts[-1][5:]).decode("utf-8")

    def wait_text(self, want):
        try:
            wait_for(lambda: self.text() == want, timeout=10, what=f"field text {want!r}")
        except AssertionError:
            raise AssertionError(f"field text is {self.text()!r}, not {want!r}") from None

    def stop(self):
        end_process(self.proc, timeout=5)
        os.unlink(self.out)


@unittest.skipUnless(os.path.exists(HOST), "the text field host is not built")
class TextFieldTest(DisplayTest):
    def host(self, **kw):
        h = Host(self.display, **kw)
        self.addCleanup(h.stop)
        return h

    def test_typing_and_the_clipboard_keys(self):
        h = self.host()
        self.display.xdotool("type", "--delay", "30", "Hello Quarlox 42")
        h.wait_text("Hello Quarlox 42")

        # Ctrl+A then Ctrl+C puts the whole text on the X clipboard.
        self.display.xdotool("key", "--delay", "50", "ctrl+a", "ctrl+c")
        self.display.clipboard(b"Hello Quarlox 42")

        # Another client owns the clipboard; Ctrl+V pastes its text, a line feed becoming a space.
        self.own_clipboard(b"from\nxclip")
        self.display.xdotool("key", "--delay", "50", "End", "space", "ctrl+v")
        h.wait_text("Hello Quarlox 42 from xclip")

        # Shift+Left twice and Backspace remove the last two characters.
        self.display.xdotool("key", "--delay", "50", "shift+Left", "shift+Left", "BackSpace")
        h.wait_text("Hello Quarlox 42 from xcl")

    def own_clipboard(self, data):
        """Another client takes the clipboard with `data` until the test ends."""
        xclip = self.display.start_process(["xclip", "-selection", "clipboard", "-i", "-quiet"],
                                           stdin=subprocess.PIPE)
        self.addCleanup(lambda: (xclip.poll() is None and xclip.terminate(), xclip.wait()))
        xclip.stdin.write(data)
        xclip.stdin.close()
        self.display.clipboard(data)

    def test_a_masked_field_keeps_its_text_off_the_clipboard(self):
        self.own_clipboard(b"before")
        h = self.host(args=("--masked",))
        self.display.xdotool("type", "--delay", "30", "secret")
        h.wait_text("secret")
        self.display.xdotool("key", "--delay", "50", "ctrl+a", "ctrl+c", "ctrl+x", "End", "exclam")
        h.wait_text("secret!")  # every key has been handled, Cut included
        self.display.clipboard(b"before")
        # Pasting into it still works.
        self.display.xdotool("key", "ctrl+v")
        h.wait_text("secret!before")

    def position(self, window):
        out = self.display.xdotool("getwindowgeometry", window)
        x, y = re.search(r"Position: (-?\d+),(-?\d+)", out).groups()
        return int(x), int(y)

    def test_dragging_the_title_bar_moves_the_window(self):
        h = self.host()
        before = self.position(h.window)
        self.display.xdotool("mousemove", "--window", h.window, 300, 18)  # the bar's drag spacer
        self.display.xdotool("mousedown", "1")
        for _ in range(10):
            self.display.xdotool("mousemove_relative", "--", 15, 10)
            time.sleep(0.03)
        self.display.xdotool("mouseup", "1")
        # Once past the drag distance the window follows the pointer from
        # where it was pressed: it moves as far as the pointer did.
        want = (before[0] + 150, before[1] + 100)
        try:
            wait_for(lambda: self.position(h.window) == want, timeout=10, what="the moved window")
        except AssertionError:
            raise AssertionError(f"window at {self.position(h.window)}, not {want}") from None
        # A drag in the field selects text instead of moving the window.
        self.display.xdotool("type", "--delay", "30", "drag me")
        h.wait_text("drag me")
        self.display.xdotool("mousemove", "--window", h.window, 380, 36 + 17)
        self.display.xdotool("mousedown", "1")
        self.display.xdotool("mousemove", "--window", h.window, 5, 36 + 17)
        self.display.xdotool("mouseup", "1")
        self.assertEqual(self.position(h.window), want)
        self.display.xdotool("key", "BackSpace")
        h.wait_text("")

    def test_dead_key_composes_through_the_input_method(self):
        self.display.run(["setxkbmap", "us", "-variant", "intl"], check=True)
        self.addCleanup(lambda: self.display.run(["setxkbmap", "us"]))
        h = self.host(extra_env={"QT_IM_MODULE": "compose"})
        self.display.xdotool("key", "--delay", "60", "c", "a", "f", "dead_acute", "e")
        h.wait_text("caf\u00e9")
        # The composed letter is one character: one Backspace removes it.
        self.display.xdotool("key", "BackSpace")
        h.wait_text("caf")


if __name__ == "__main__":
    unittest.main()
