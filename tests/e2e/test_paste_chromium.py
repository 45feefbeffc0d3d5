"""The paste queue with Chromium on the other end: four captures copied on
the History page, then four times the app's window in front, Chromium
brought back and Ctrl+V into a page whose body can be edited. Each paste
must insert the next capture, in turn; the page writes into its title what
each paste event offered and which captures were inserted (told apart by
their widths). Chromium drops a paste when the clipboard changes before it
is done with it, which a busy machine stretches well past its reading of
the picture: run beside `nproc` busy loops, the rounds show what the queue
does under load. QUARLOX_CHROMIUM_RUNS sets how many rounds of four pastes
(1 by default)."""

import os
import re
import subprocess

from capture_support import wait_focus
from harness import DisplayTest, end_process, poll
from main_window_support import (Capture, active_window, click_element, wait_main_window, wait_page, wait_text,
                                 write_history)
from paste_support import own_home, pasting

WIDTHS = [200, 230, 260, 290]  # one width per capture
COLOURS = ["#E02020", "#20B030", "#2040E0", "#D0A020"]

# The paste event's offer ("png" when it names image/png) and the inserted
# pictures in the order they stand in the page, as "events png png | pasted 1 2".
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title>
<style>body { margin: 0 } #edit { width: 1400px; min-height: 900px; outline: none }</style></head>
<body><div id="edit" contenteditable="true"></div>
<script>
const edit = document.getElementById("edit");
const captures = {%s};
const events = [];
function show() {
  const pasted = [...edit.querySelectorAll("img")].map(
      img => img.naturalWidth ? (captures[img.naturalWidth] || "?" + img.naturalWidth) : ".");
  document.title = ("events " + events.join(" ")).trim() + " | " + ("pasted " + pasted.join(" ")).trim();
}
edit.addEventListener("paste", e => {
  events.push([...e.clipboardData.items].some(item => item.type === "image/png") ? "png" : "other");
  show();
});
new MutationObserver(show).observe(edit, {childList: true, subtree: true});
edit.addEventListener("load", show, true);
edit.focus();
show();
</script></body></html>
""" % ", ".join(f"{w}: \"{i + 1}\"" for i, w in enumerate(WIDTHS))

TITLE = re.compile(r"^events ?(?P<events>[a-z ]*) \| pasted ?(?P<pasted>[0-9?. ]*)( - Chromium)?$")


class PasteIntoChromium(DisplayTest):
    def setUp(self):
        self.app = self.make_app()
        write_history(self.app, [Capture(i, COLOURS[i], title=f"c{i + 1}", size=(WIDTHS[i], 150)) for i in range(4)])
        self.app.start(["--history"])
        self.window = wait_main_window(self.app)
        wait_page(self.app, "History")
        self.browser = self.start_chromium()

    def start_chromium(self):
        page = os.path.join(self.app.tmp, "edit.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(PAGE)
        profile = os.path.join(self.app.tmp, "chromium")
        # Its sandbox refuses to start as root, as the tests may run.
        argv = ["chromium", "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                f"--user-data-dir={profile}", "--disable-gpu", "--ozone-platform=x11", "--no-sandbox",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--noerrdialogs", "--window-position=100,60", "--window-size=1500,950", f"--app=file://{page}"]
        p = subprocess.Popen(argv, env={**self.display.env, **own_home(os.path.join(self.app.tmp, "chromium-home"))},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, p)
        # The window is named after the page's title.
        return poll(lambda: self.display.windows_named(r"^events"), lambda ws: len(ws) == 1, timeout=90,
                    what="Chromium's window")[0]

    def title(self):
        """What the page's title says: (paste events, inserted captures), or
        None while it shows something else."""
        m = TITLE.match(self.display.run(["xdotool", "getwindowname", str(self.browser)]).stdout.strip())
        return (m.group("events").split(), m.group("pasted").split()) if m else None

    def bring_forward(self, window):
        self.display.xdotool("windowactivate", "--sync", window)
        poll(lambda: active_window(self.display), lambda active: active == window, what=f"window {window} in front")

    def copy_on_the_history_page(self):
        self.bring_forward(self.window)
        wait_focus(self.display, self.window)
        click_element(self.app, "history-grid")
        self.display.xdotool("key", "ctrl+a")
        at = self.app.mark()
        self.display.xdotool("key", "ctrl+c")
        wait_text(self.app, "history-notice", "Copied 4 images. Each Ctrl+V pastes the next one.")
        self.app.wait_log(pasting(1, 4), after=at)

    def fresh_page(self):
        """The page loaded anew, with the text cursor in its body."""
        self.bring_forward(self.browser)
        self.display.xdotool("key", "F5")
        poll(self.title, lambda seen: seen == ([], []), timeout=30, what="the page loaded anew")
        self.display.xdotool("mousemove", 700, 500)
        self.display.xdotool("click", 1)

    def four_pastes(self):
        self.fresh_page()
        self.copy_on_the_history_page()
        for k in range(4):
            at = self.app.mark()
            self.bring_forward(self.window)
            self.bring_forward(self.browser)
            self.display.xdotool("key", "ctrl+v")
            poll(self.title, lambda seen: seen is not None and len(seen[0]) == k + 1, timeout=30,
                 what=f"paste event {k + 1}")
            self.app.wait_log(pasting(k + 2, 4) if k < 3 else r"^pasted all 4 captures in the paste queue$",
                              after=at, timeout=30)
        try:
            seen = poll(self.title, lambda seen: seen is not None and len(seen[1]) == 4 and "." not in seen[1],
                        timeout=20, what="four pictures in the page")
        except AssertionError:
            seen = self.title()
        self.assertEqual(seen, (["png"] * 4, ["1", "2", "3", "4"]))

    def test_four_pastes_insert_the_four_captures_in_turn(self):
        for run in range(int(os.environ.get("QUARLOX_CHROMIUM_RUNS", "1"))):
            with self.subTest(run=run):
                self.four_pastes()


if __name__ == "__main__":
    import unittest
    unittest.main()
