"""Several captures pasted one after another: the clipboard serves one capture
per paste and moves on to the next, keeps the last, ends when something else
is copied, and keeps the capture on offer when the queue is stopped; a
clipboard manager holds that capture after the app has quit. The
queue is started through the test build's "paste-copy" command, the way the
History page's copy of several captures will start it."""

import os
import re
import signal
import subprocess
import time

import cards_support as cards
from capture_support import clipboard_picture, click, differing_pixels
from desktop_support import XClient
from harness import DisplayTest, end_process
from paste_support import CopyQ, coloured_captures, pasting, press
from upload_support import make_png

STEP = 0.6  # seconds between reads: well past the queue's move-on time


def content(path):
    with open(path, "rb") as f:
        return f.read()


class PasteQueue(DisplayTest):
    def setUp(self):
        self.app = self.make_app()
        self.app.start()

    def captures(self, *names):
        """PNG files with bytes of their own, in the app's temporary folder."""
        folder = os.path.join(self.app.tmp, "captures")
        os.makedirs(folder, exist_ok=True)
        out = []
        for i, name in enumerate(names):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(make_png(5 + i, 4, seed=31 * i + 7))
            out.append(path)
        return out

    def copy(self, *paths):
        return self.app.test_command("paste-copy", "\t".join(paths))

    def read(self):
        """A read of the PNG. A read while nothing is offered yet reads
        nothing, so it is read until something comes; whatever comes first
        is the answer."""
        return self.display.clipboard(target="image/png", check=lambda png: png != b"")

    def paste(self):
        """A paste of the capture on offer: a key press, then the read."""
        press(self.display)
        return self.read()

    def count(self, pattern):
        return sum(1 for m in self.app.messages() if re.search(pattern, m))

    def test_three_captures_paste_in_turn_and_the_last_stays(self):
        files = self.captures("one.png", "two.png", "three.png")
        want = [content(f) for f in files]
        self.copy(*files)
        self.app.wait_log(r"^copying 3 captures to paste one after another$")
        self.app.wait_log(pasting(1, 3))
        self.assertEqual(self.paste(), want[0])
        self.app.wait_log(pasting(2, 3))

        # Asking what is on the clipboard is not a paste.
        for _ in range(3):
            time.sleep(STEP)
            self.display.clipboard(target="TARGETS", check=lambda targets: b"image/png" in targets.split())
        self.assertEqual(self.count(pasting(3, 3)), 0)

        self.assertEqual(self.paste(), want[1])
        self.app.wait_log(pasting(3, 3))
        self.assertEqual(self.paste(), want[2])
        self.app.wait_log(r"^pasted all 3 captures in the paste queue$")
        self.app.wait_log(r"^toast AllPasted: All 3 pasted \| The last one stays on the clipboard$")
        for _ in range(2):
            time.sleep(STEP)
            self.assertEqual(self.paste(), want[2])
        self.assertEqual(self.count(r"^toast Pasting"), 3)
        self.assertEqual(self.count(r"something else was copied"), 0)

    def test_a_jpeg_comes_out_as_a_png_of_its_pixels(self):
        folder = os.path.join(self.app.tmp, "captures")
        os.makedirs(folder)
        jpg = os.path.join(folder, "blocks.jpg")
        # Flat blocks on a 16-pixel grid decode to the same pixels in any decoder.
        subprocess.run(["convert", "-size", "64x48", "xc:#2060a0",
                        "-fill", "#e0c040", "-draw", "rectangle 16,0 31,15",
                        "-fill", "#40a040", "-draw", "rectangle 32,16 63,47",
                        "-fill", "#f0f0f0", "-draw", "rectangle 0,32 15,47",
                        "-quality", "100", "-sampling-factor", "4:4:4", jpg], check=True, timeout=60)
        self.copy(jpg)
        self.app.wait_log(pasting(1, 1))
        got = self.paste()
        self.assertTrue(got.startswith(b"\x89PNG\r\n\x1a\n"))
        pasted = os.path.join(folder, "pasted.png")
        with open(pasted, "wb") as f:
            f.write(got)
        expected = os.path.join(folder, "expected.png")
        with open(expected, "wb") as f:
            f.write(subprocess.run(["convert", jpg, "png:-"], capture_output=True, check=True, timeout=60).stdout)
        self.assertEqual(differing_pixels(pasted, expected), 0)

    def test_a_big_capture_pastes_byte_for_byte(self):
        """Over 20 MB goes in many chunks; two pastes at once each get all of it."""
        path = os.path.join(self.app.tmp, "big.png")
        big = b"\x89PNG\r\n\x1a\n" + os.urandom(21_000_000)
        with open(path, "wb") as f:
            f.write(big)
        self.copy(path, path)
        self.app.wait_log(pasting(1, 2))
        press(self.display)
        readers = [subprocess.Popen(["xclip", "-selection", "clipboard", "-o", "-t", "image/png"],
                                    env=self.display.env, stdout=subprocess.PIPE) for _ in range(2)]
        for r in readers:
            self.addCleanup(end_process, r)
        for r in readers:
            out, _ = r.communicate(timeout=60)
            self.assertEqual(len(out), len(big))
            self.assertTrue(out == big)
        self.app.wait_log(pasting(2, 2))

    def test_a_missing_file_is_left_out_of_the_count(self):
        first, last = self.captures("first.png", "last.png")
        missing = os.path.join(self.app.tmp, "captures", "gone.png")
        self.copy(first, missing, last)
        self.app.wait_log(pasting(1, 3))  # a file is read when its turn comes
        self.assertEqual(self.paste(), content(first))
        self.app.wait_log(rf"^left {missing} out of the paste queue: reading {missing}: No such file or directory \(os error 2\)$")
        self.app.wait_log(pasting(2, 2))
        self.assertEqual(self.paste(), content(last))
        self.app.wait_log(r"^pasted all 2 captures in the paste queue$")
        self.assertEqual(self.count(r"out of the paste queue"), 1)

    def test_nothing_readable_fails_and_keeps_the_running_queue(self):
        files = self.captures("a.png", "b.png")
        self.copy(*files)
        self.app.wait_log(pasting(1, 2))
        self.copy(os.path.join(self.app.tmp, "nowhere.png"))
        self.app.wait_log(r"^toast PasteFailed: The images could not be copied \| "
                          r"Their files could not be read, or the clipboard stayed busy$")
        self.assertEqual(self.paste(), content(files[0]))
        self.app.wait_log(pasting(2, 2))
        self.assertEqual(self.paste(), content(files[1]))
        self.app.wait_log(r"^pasted all 2 captures in the paste queue$")

    def test_another_copy_ends_the_queue(self):
        files = self.captures("a.png", "b.png", "c.png")
        self.copy(*files)
        self.app.wait_log(pasting(1, 3))
        cards.wait_card(self.display, cards.TOAST)
        writer = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-loops", "1"], env=self.display.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, writer)
        writer.stdin.write(b"x\n")
        writer.stdin.close()
        self.app.wait_log(r"^something else was copied, which ended the paste queue$", timeout=3)
        cards.wait_gone(self.display, cards.TOAST)  # the Pasting toast is withdrawn
        self.display.clipboard(b"x\n")
        writer.wait(timeout=10)
        time.sleep(STEP)
        self.assertEqual(self.count(pasting(2, 3)), 0)

    def stop_on_the_second(self, stop):
        """Stops a queue of three with the second capture on offer; it stays."""
        files = self.captures("a.png", "b.png", "c.png")
        self.copy(*files)
        self.app.wait_log(pasting(1, 3))
        self.assertEqual(self.paste(), content(files[0]))
        self.app.wait_log(pasting(2, 3))
        stop()
        for _ in range(3):
            time.sleep(STEP)
            self.assertEqual(self.paste(), content(files[1]))
        self.assertEqual(self.count(pasting(3, 3)), 0)
        self.assertEqual(self.count(r"pasted all"), 0)

    def test_stopping_keeps_the_capture_on_offer(self):
        def stop():
            self.app.test_command("paste-stop", answer=r"^test command paste-stop$")
        self.stop_on_the_second(stop)

    def test_a_click_on_the_pasting_toast_stops_the_queue(self):
        def click_the_toast():
            cards.wait_card(self.display, cards.TOAST)
            click(self.display, *cards.centre(self.app.probe("toast")))
            cards.wait_gone(self.display, cards.TOAST)
        self.stop_on_the_second(click_the_toast)

class PasteQueueWithAClipboardManager(DisplayTest):
    """CopyQ, which keeps a copy of every new clipboard owner, runs beside the
    app on the test's display with a configuration of its own."""

    def setUp(self):
        self.app = self.make_app()
        self.app.start()
        CopyQ(self, self.display, os.path.join(self.app.tmp, "copyq"))

    def test_three_pastes_give_the_three_captures_in_order(self):
        folder = os.path.join(self.app.tmp, "captures")
        os.makedirs(folder)
        files = []
        for i in range(3):
            files.append(os.path.join(folder, f"{i}.png"))
            with open(files[-1], "wb") as f:
                f.write(make_png(40 + i, 30, seed=11 * i + 3))
        want = [content(f) for f in files]
        self.app.test_command("paste-copy", "\t".join(files))
        for i in range(3):
            # CopyQ reads each new offer by itself; that read moves nothing.
            self.app.wait_log(rf"^a clipboard manager read capture {i + 1} of 3 \S+ after it was offered, which is not a paste$", timeout=20)
            press(self.display)
            self.assertEqual(self.display.clipboard(target="image/png", check=lambda png: png != b""), want[i])
            self.app.wait_log(pasting(i + 2, 3) if i < 2 else r"^pasted all 3 captures in the paste queue$")
        messages = self.app.messages()
        self.assertEqual(sum(1 for m in messages if m.startswith("toast Pasting")), 3)
        self.assertEqual(sum(1 for m in messages if "something else was copied" in m), 0)


class PasteQueueWithAManagerThatKeepsTheClipboard(DisplayTest):
    """A clipboard manager of the freedesktop hand-over (the test's own
    x_fixture) takes the clipboard over when the app hands it on: at quit,
    and once the queue has given its last capture."""

    def setUp(self):
        self.manager = XClient(self.display, "manager")
        self.addCleanup(self.manager.stop)
        self.app = self.make_app()
        self.app.start()
        self.files = coloured_captures(os.path.join(self.app.tmp, "captures"))
        self.app.test_command("paste-copy", "\t".join(self.files))
        self.app.wait_log(pasting(1, 3))

    def paste(self, k):
        at = self.app.mark()
        press(self.display)
        self.assertEqual(self.display.clipboard(target="image/png", check=lambda png: png != b""),
                         content(self.files[k]))
        self.app.wait_log(pasting(k + 2, 3) if k < 2 else r"^pasted all 3 captures in the paste queue$", after=at)

    def quit(self):
        at = self.app.mark()
        self.app.signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=30), 0)
        return at

    def test_the_capture_on_offer_stays_after_the_app_quits(self):
        self.paste(0)
        at = self.quit()
        self.app.wait_log(r"^the clipboard manager kept a copy of the clipboard$", after=at)
        clipboard_picture(self.display, self.files[1])

    def test_the_last_capture_stays_after_the_queue_and_the_app_quits(self):
        for k in range(3):
            self.paste(k)
        # The manager takes the last capture over at once; the quit has nothing left to hand on.
        self.app.wait_log(r"^the clipboard manager kept a copy of the clipboard$")
        at = self.quit()
        self.assertEqual(self.app.messages()[at:].count("asked the clipboard manager to keep a copy of the clipboard"), 0)
        clipboard_picture(self.display, self.files[2])


if __name__ == "__main__":
    import unittest
    unittest.main()
