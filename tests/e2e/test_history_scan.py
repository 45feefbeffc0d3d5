"""First start with screenshots but no history: the folder is scanned into
history.jsonl with thumbnails; a restart adds nothing; a deleted thumbnail
is made again."""

import json
import os
import stat
import subprocess

from harness import DisplayTest, wait_for

T = 1_700_000_000_000  # milliseconds


def make_png(path, width, height, mtime_ms, color="red"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["convert", "-size", f"{width}x{height}", f"xc:{color}", path], check=True)
    os.utime(path, ns=(mtime_ms * 1_000_000, mtime_ms * 1_000_000))


def picture_size(path):
    out = subprocess.run(["identify", "-format", "%wx%h %m", path], capture_output=True, text=True, check=True)
    return out.stdout.strip()


class HistoryScanTest(DisplayTest):
    def test_scan_at_first_start_then_restarts(self):
        app = self.make_app()
        shots = app.path("Screenshots")
        make_png(os.path.join(shots, "a.png"), 1920, 1080, T)
        make_png(os.path.join(shots, "b.png"), 200, 100, T - 5000, "blue")
        make_png(os.path.join(shots, "2024-06", "c.PNG"), 600, 1200, T + 1000, "green")
        make_png(os.path.join(shots, "2024-06", "old", "d.png"), 10, 10, T + 2000)
        make_png(os.path.join(shots, "e.jpg"), 10, 10, T + 3000)
        with open(os.path.join(shots, "fake.png"), "w") as f:
            f.write("not a picture")

        app.start()
        app.wait_log(r"^history has 3 captures, 3 need thumbnails$")
        thumbs = app.path("thumbnails")

        def thumb(ms):
            return os.path.join(thumbs, f"{ms}.jpg")

        wait_for(lambda: all(os.path.exists(thumb(ms)) for ms in (T - 5000, T, T + 1000)), what="thumbnails")

        def line(ms, path, w, h):
            return json.dumps({"id": ms, "path": path, "app": "", "title": "", "width": w, "height": h},
                              separators=(",", ":"), ensure_ascii=False)

        expected = "".join(l + "\n" for l in [
            line(T - 5000, os.path.join(shots, "b.png"), 200, 100),
            line(T, os.path.join(shots, "a.png"), 1920, 1080),
            line(T + 1000, os.path.join(shots, "2024-06", "c.PNG"), 600, 1200),
        ])
        def history_text():
            with open(app.path("history.jsonl"), encoding="utf-8") as f:
                return f.read()

        wait_for(lambda: history_text() == expected, what="the scanned history")
        self.assertEqual(stat.S_IMODE(os.stat(app.path("history.jsonl")).st_mode), 0o600)
        wait_for(lambda: picture_size(thumb(T)) == "480x270 JPEG", what="a finished thumbnail")
        self.assertEqual(picture_size(thumb(T - 5000)), "200x100 JPEG")
        self.assertEqual(picture_size(thumb(T + 1000)), "150x300 JPEG")
        # A thumbnail is written under a temporary name first: the folder
        # holds only the three once every write is over.
        names = sorted(f"{ms}.jpg" for ms in (T - 5000, T, T + 1000))
        wait_for(lambda: sorted(os.listdir(thumbs)) == names, what="only the three thumbnails")

        # A restart loads the file and adds nothing.
        app.stop()
        app.start()
        app.wait_log(r"^history has 3 captures, 0 need thumbnails$", after=app.started)
        with open(app.path("history.jsonl"), encoding="utf-8") as f:
            self.assertEqual(f.read(), expected)

        # A thumbnail deleted while the app was closed is made again.
        app.stop()
        os.remove(thumb(T))
        app.start()
        app.wait_log(r"^history has 3 captures, 1 need thumbnails$", after=app.started)
        wait_for(lambda: os.path.exists(thumb(T)) and picture_size(thumb(T)) == "480x270 JPEG",
                 what="the thumbnail made again")
        with open(app.path("history.jsonl"), encoding="utf-8") as f:
            self.assertEqual(f.read(), expected)

    def test_fifo_named_like_a_picture_never_holds_the_start_up(self):
        app = self.make_app()
        shots = app.path("Screenshots")
        make_png(os.path.join(shots, "a.png"), 40, 30, T)
        os.mkfifo(os.path.join(shots, "pipe.png"))
        for start in (1, 2):
            with self.subTest(start=start):
                app.start(wait_ready=start == 1)
                app.wait_log(r"^history has 1 captures, ", after=app.started)
                with open(app.path("history.jsonl"), encoding="utf-8") as f:
                    lines = f.read().splitlines()
                self.assertEqual([json.loads(l)["path"] for l in lines], [os.path.join(shots, "a.png")])
                app.stop()
                self.assertEqual(app.proc.returncode, 0)
