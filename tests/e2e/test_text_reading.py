"""Text reading of captures: the records it keeps, what a restart reads
again, switching it off and on, and the one thread its recogniser runs on."""

import json
import os
import subprocess

from harness import DisplayTest, wait_for


def draw_picture(path, lines, size="900x220", point_size=36):
    """A 32-bit PNG with `lines` of text in black on white."""
    argv = ["convert", "-size", size, "xc:white", "-font", "DejaVu-Sans", "-pointsize", str(point_size),
            "-fill", "black"]
    for i, line in enumerate(lines):
        argv += ["-annotate", f"+20+{60 + i * 80}", line]
    subprocess.run(argv + ["PNG32:" + path], check=True)


def ink_box(path, x, y, width, height, margin=4):
    """The bounding box of the dark pixels within a box grown by `margin`."""
    left, top = max(0, x - margin), max(0, y - margin)
    out = subprocess.run(["convert", path, "-crop", f"{width + 2 * margin}x{height + 2 * margin}+{left}+{top}",
                          "+repage", "-fuzz", "50%", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True).stdout
    size, ox, oy = out.split("+")
    w, h = size.split("x")
    return left + int(ox), top + int(oy), int(w), int(h)


def recogniser_code_kb(pid):
    """kB of the recogniser's library resident in the process, counting the
    read-only mappings nothing was written to (its code and constants)."""
    kb, current = 0, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                current = {"clean": "w" not in fields[1] and "libtesseract" in line}
            elif fields[0] == "Rss:" and current:
                current["rss"] = int(fields[1])
            elif fields[0] == "Anonymous:" and current and current["clean"] and int(fields[1]) == 0:
                kb += current["rss"]
    return kb


def capture_line(id, path, width, height):
    return json.dumps({"id": id, "path": path, "app": "", "title": "", "width": width, "height": height},
                      separators=(",", ":")) + "\n"


class TextReadingTest(DisplayTest):
    def make_home(self, app, captures):
        """Writes a history of `captures` [(id, path, width, height)] into the app's data folder."""
        os.makedirs(app.home, exist_ok=True)
        with open(app.path("history.jsonl"), "w") as f:
            for c in captures:
                f.write(capture_line(*c))

    def read_lines(self, app):
        with open(app.path("text.jsonl"), "rb") as f:
            return f.read().decode().split("\n")

    def started_with_one_read(self, id, lines):
        """An app started on a history of one capture of `lines`, once its text is recorded."""
        app = self.make_app()
        words = os.path.join(app.tmp, "words.png")
        draw_picture(words, lines)
        self.make_home(app, [(id, words, 900, 220)])
        app.start()
        wait_for(lambda: os.path.exists(app.path("text.jsonl")) and len(self.read_lines(app)) >= 2,
                 timeout=60, what="the text record")
        return app

    def test_a_capture_is_read_into_both_records_once(self):
        app = self.make_app()
        words = os.path.join(app.tmp, "words.png")
        draw_picture(words, ["Quarlox reads pictures", "zebra giraffe 2048"])
        blank = os.path.join(app.tmp, "blank.png")
        subprocess.run(["convert", "-size", "640x360", "xc:white", "PNG32:" + blank], check=True)
        self.make_home(app, [(1700000000000, words, 900, 220), (1700000001000, blank, 640, 360)])
        app.start()
        wait_for(lambda: os.path.exists(app.path("text.jsonl")) and len(self.read_lines(app)) >= 3,
                 timeout=60, what="two text records")
        lines = self.read_lines(app)
        # Newest first: the blank capture, then the one with words.
        self.assertEqual(lines, ['{"id":1700000001000,"text":"","boxes":true}',
                                 '{"id":1700000000000,"text":"Quarlox reads pictures\\nzebra giraffe 2048",'
                                 '"boxes":true}', ""])
        self.assertFalse(os.path.exists(app.path("text", "1700000001000.json")))
        box_file = app.path("text", "1700000000000.json")
        self.assertEqual(os.stat(box_file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(app.path("text.jsonl")).st_mode & 0o777, 0o600)
        with open(box_file) as f:
            raw = f.read()
        self.assertNotIn(" ", raw)
        self.assertNotIn("\n", raw)
        boxes = json.loads(raw)
        self.assertEqual([b[4] for b in boxes], ["Quarlox", "reads", "pictures", "zebra", "giraffe", "2048"])
        for x, y, w, h, word in boxes:
            ink = ink_box(words, round(x), round(y), round(w), round(h))
            for got, want in zip((x, y, x + w, y + h), (ink[0], ink[1], ink[0] + ink[2], ink[1] + ink[3])):
                self.assertLessEqual(abs(got - want), 3, f"{word}: box {(x, y, w, h)}, ink {ink}")

        # The reader never holds up quitting; a restart reads nothing again.
        app.signal()
        self.assertEqual(app.wait(), 0)
        self.assertEqual(app.messages()[-1], "closed")
        # An older capture joins the history: it is read last, after the
        # two read before were passed over.
        oldest = os.path.join(app.tmp, "oldest.png")
        draw_picture(oldest, ["oldest"])
        with open(app.path("history.jsonl"), "a") as f:
            f.write(capture_line(1600000000000, oldest, 900, 220))
        app.start()
        app.wait_log(r"^text read from 2 captures before$")
        wait_for(lambda: len(self.read_lines(app)) >= 4, timeout=60, what="the oldest capture read")
        self.assertEqual(self.read_lines(app), lines[:-1] + ['{"id":1600000000000,"text":"oldest","boxes":true}', ""])

    def test_switching_off_deletes_the_records_and_on_reads_the_history_again(self):
        app = self.make_app()
        older = os.path.join(app.tmp, "older.png")
        newer = os.path.join(app.tmp, "newer.png")
        draw_picture(older, ["older capture"])
        draw_picture(newer, ["newer capture"])
        self.make_home(app, [(1000, older, 900, 220), (2000, newer, 900, 220)])
        with open(app.path("text.jsonl"), "w") as f:
            f.write('{"id":1000,"text":"older capture","boxes":true}\n'
                    '{"id":2000,"text":"newer capture","boxes":true}\n')
        os.makedirs(app.path("text"))
        with open(app.path("text", "1000.json"), "w") as f:
            f.write('[[20,30,100,30,"older"]]')
        app.start()
        app.wait_log(r"^text read from 2 captures before$")

        app.test_command("read-text", "off",
                         answer=r"^reading text in captures was turned off, so what was read is deleted$")
        wait_for(lambda: not os.path.exists(app.path("text.jsonl")) and not os.path.exists(app.path("text")),
                 what="the records deleted")

        app.test_command("read-text", "on", answer=r"^reading text in captures was turned on$")
        wait_for(lambda: os.path.exists(app.path("text.jsonl")) and len(self.read_lines(app)) >= 3,
                 timeout=60, what="both captures read again")
        self.assertEqual(self.read_lines(app), ['{"id":2000,"text":"newer capture","boxes":true}',
                                                '{"id":1000,"text":"older capture","boxes":true}', ""])
        self.assertTrue(os.path.exists(app.path("text", "2000.json")))

    def test_the_recogniser_idle_leaves_memory_and_reads_again(self):
        app = self.started_with_one_read(3000, ["idle reader", "wakes again"])
        record = '{"id":3000,"text":"idle reader\\nwakes again","boxes":true}'
        self.assertEqual(self.read_lines(app), [record, ""])
        # Some seconds after the last reading the engine is let go, and its
        # code with it (the first 64 kB may be faulted back by a walk of the
        # loaded libraries).
        wait_for(lambda: recogniser_code_kb(app.proc.pid) <= 128, timeout=30, step=0.5,
                 what="the recogniser's code out of memory")
        # A reading after that sets it all up again.
        app.test_command("read-text", "off",
                         answer=r"^reading text in captures was turned off, so what was read is deleted$")
        wait_for(lambda: not os.path.exists(app.path("text.jsonl")), what="the records deleted")
        app.test_command("read-text", "on", answer=r"^reading text in captures was turned on$")
        wait_for(lambda: os.path.exists(app.path("text.jsonl")) and len(self.read_lines(app)) >= 2,
                 timeout=60, what="the capture read again")
        self.assertEqual(self.read_lines(app), [record, ""])

    def test_the_recogniser_runs_on_one_thread(self):
        app = self.started_with_one_read(1700000000000, ["Quarlox reads pictures", "zebra giraffe 2048"])
        pid = app.proc.pid
        names = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        # The recogniser's threading runtime names its workers after the
        # thread that starts them: with one thread there are none.
        self.assertEqual(names.count("ocr"), 1, names)
        # Started once: no second start of the process is needed for it.
        self.assertEqual(len([m for m in app.messages() if m.startswith("Quarlox 0.2.7 ")]), 1)
