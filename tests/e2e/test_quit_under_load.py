"""A quit (SIGTERM) while text reading and an upload run, as for a real user
(no QUARLOX_HOME): the process ends with status 0 every time, and a build
with the sanitizers reports nothing. QUARLOX_QUIT_RUNS sets how many runs
(3 by default)."""

import os
import re
import threading
import time

from harness import App, DisplayTest, wait_for
from test_text_reading import draw_picture
from upload_support import Answer, FakeHost, seed_capture, write_settings

REPORT = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:|Segmentation fault|panic:")


def thread_running(pid, name):
    """True when a thread of the process with this name is on a processor now."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                comm, rest = f.read().rsplit(")", 1)
            if comm.split("(", 1)[1] == name and rest.split()[0] == "R":
                return True
        except (OSError, IndexError):
            continue
    return False


class RealUserApp(App):
    """The app with its data folder found as a user's is: no QUARLOX_HOME."""

    def __init__(self, display, **kw):
        super().__init__(display, **kw)
        self.config_home = os.path.join(self.user_home, ".config")
        self.home = os.path.join(self.config_home, "Quarlox")

    @property
    def env(self):
        env = super().env
        env.pop("QUARLOX_HOME", None)
        return env


class QuitUnderLoad(DisplayTest):
    def test_sigterm_while_reading_text_and_uploading(self):
        runs = int(os.environ.get("QUARLOX_QUIT_RUNS", "3"))
        for run in range(runs):
            with self.subTest(run=run):
                host = FakeHost()
                self.addCleanup(host.stop)
                hold = threading.Event()
                self.addCleanup(hold.set)
                host.answer(Answer(200, "https://files.example/x.png", hold=hold))
                app = RealUserApp(self.display, env={"QUARLOX_CATBOX_URL": host.url("/user/api.php")})
                self.addCleanup(app.cleanup)
                write_settings(app, host="catbox")
                for i in range(3):
                    path, _ = seed_capture(app, 1765000000000 + i, name=f"text{i}.png", png=b"")
                    draw_picture(path, [f"line {n} of capture {i}, read while quitting" for n in range(8)],
                                 size="1600x900", point_size=30)
                app.start()
                app.wait_log(r"^history has 3 captures")
                app.test_command("upload", "1765000000000")
                host.wait_requests(1)
                wait_for(lambda: thread_running(app.proc.pid, "ocr"), timeout=20, what="text being read")
                time.sleep(0.05 * (run % 5))
                app.signal()
                status = app.wait(timeout=60)
                err = app.proc.stderr.read().decode(errors="replace")
                self.assertEqual(status, 0, err[-6000:] + app.log()[-3000:])
                self.assertIsNone(REPORT.search(err), err[-4000:])
                self.assertIsNone(REPORT.search(app.log()), app.log()[-4000:])
                hold.set()
