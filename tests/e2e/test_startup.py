"""Start-up, the single-instance lock, reopening, quitting and the flags."""

import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import capture_support as cs

from alert_support import close_alerts, visible_alerts
from harness import BIN, App, DisplayTest, end_process, wait_for
from main_window_support import active_window, close_window, main_windows, wait_main_window, wait_page


def lock_is_held(path):
    with open(path, "w") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


class StartupTest(DisplayTest):
    def test_first_run_logs_start_and_ready_and_holds_the_lock(self):
        app = self.make_app().start()
        messages = app.messages()
        self.assertRegex(messages[0], r"^Quarlox 0\.2\.7 \w+, written \d{4}-\d\d-\d\d \d\d:\d\d, from " + BIN + "$")
        ready = app.wait_log(r"^ready, hotkey ")[0]
        self.assertRegex(ready, r"^ready, hotkey .+, active=(true|false), elevated=false, first run=true$")
        self.assertTrue(lock_is_held(app.path("quarlox.lock")))
        self.assertEqual(os.path.getsize(app.path("quarlox.lock")), 0)
        self.assertEqual(os.stat(app.home).st_mode & 0o777, 0o700)
        # First run opens the main window on the Settings page.
        wait_main_window(app)
        wait_page(app, "Settings")

    def test_second_copy_closes_at_once_and_reopens_the_running_one(self):
        app = self.make_app().start()
        # The first run's window closed, a second start opens one on History.
        close_window(self.display, wait_main_window(app))
        wait_for(lambda: not main_windows(app), what="the first window to close")
        started = time.monotonic()
        second = app.run_once()
        self.assertEqual(second.returncode, 0)
        self.assertLess(time.monotonic() - started, 10)
        app.wait_log(r"^another copy still holds the lock, so this one closed$")
        window = wait_main_window(app)
        wait_page(app, "History")
        wait_for(lambda: active_window(self.display) == window, what="the window to be active")
        # Both copies wrote their start line before the lock.
        self.assertEqual(len([m for m in app.messages() if m.startswith("Quarlox 0.2.7 ")]), 2)
        self.assertIsNone(app.proc.poll())

    def test_second_copies_close_at_once_while_the_running_one_is_stopped(self):
        app = self.make_app().start()
        at = app.mark()
        app.signal(signal.SIGSTOP)
        self.addCleanup(lambda: app.proc.poll() is None and app.signal(signal.SIGCONT))
        # All at once: a stopped copy takes no connection, its backlog fills.
        copies = [subprocess.Popen([BIN], env=app.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                  for _ in range(12)]
        started = time.monotonic()
        try:
            # A copy that waited for the stopped one would not end while it is
            # stopped; the bound is a start's on a loaded machine, where twelve
            # starting at once have taken more than 5 s.
            statuses = [p.wait(timeout=30) for p in copies]
        finally:
            for p in copies:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        print(f"twelve second copies ended in {time.monotonic() - started:.2f} s")
        self.assertEqual(statuses, [0] * 12)
        app.wait_log(r"^another copy still holds the lock, so this one closed$", count=12, after=at)
        app.signal(signal.SIGCONT)
        self.assertIsNone(app.proc.poll())

    def test_a_lock_that_is_a_fifo_lets_the_app_start_at_once_and_work(self):
        app = self.make_app()
        cs.write_settings(app.home)
        os.mkfifo(app.path("quarlox.lock"))
        app.start()
        self.assertIn(f"the lock {app.path('quarlox.lock')} is not a regular file, so this copy runs without it",
                      app.messages())
        self.assertNotIn("another copy still holds the lock, so this one closed", app.messages())
        cs.start_session(app, self.display)
        at = app.mark()
        cs.drag(self.display, 200, 200, 500, 400)
        path = app.wait_log(r"^delivered 300x200 ", after=at)[0].split(" ")[-1]
        self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(stat.S_ISFIFO(os.lstat(app.path("quarlox.lock")).st_mode))
        self.assertIsNone(app.proc.poll())

    def test_connects_refused_to_another_user_add_only_a_line(self):
        app = self.make_app().start()
        before = os.path.getsize(app.path("quarlox.log"))
        at = app.mark()
        # Each connect as uid 65534 is taken and refused, one after another.
        flood = ("import socket, sys\n"
                 "for _ in range(3000):\n"
                 "    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:\n"
                 "        s.connect('\\0' + sys.argv[1])\n")
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                               "-c", flood, app.socket_name()], cwd="/", capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        # Connections are taken in turn: once this one is answered, the flood's were refused.
        app.send("test probe nothing", answer=r"^probe nothing: ")
        refused = [m for m in app.messages()[at:] if m.startswith("refused ")]
        self.assertEqual(refused, ["refused a message from another user on the local socket"])
        self.assertLess(os.path.getsize(app.path("quarlox.log")) - before, 1000)
        self.assertIsNone(app.proc.poll())

    def test_a_socket_name_another_user_took_first_is_never_sent_to(self):
        if os.geteuid() != 0:
            self.skipTest("listening as another user needs root")
        app = self.make_app()
        # User 65534 listens under the app's name first and tells how many
        # bytes each connection brought.
        squat = ("import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                 "s.bind('\\0' + sys.argv[1])\n"
                 "s.listen(8)\n"
                 "print('ready', flush=True)\n"
                 "while True:\n"
                 "    c, _ = s.accept()\n"
                 "    n = 0\n"
                 "    while (got := c.recv(65536)):\n"
                 "        n += len(got)\n"
                 "    c.close()\n"
                 "    print(n, flush=True)\n")
        squatter = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/usr/bin/python3", "-c", squat, app.socket_name()],
                                    cwd="/", stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: squatter.poll() is None and squatter.kill())
        self.assertEqual(squatter.stdout.readline().strip(), "ready")
        app.start()
        self.assertIn("could not listen for other copies: Address already in use", app.messages()[app.started:])
        app.wait_log(r"^Another user on this computer \(user id 65534\) holds the name Quarlox's copies reach "
                     r"each other by, so starting Quarlox again will not bring this copy's window up\.",
                     after=app.started)
        wait_for(lambda: visible_alerts(self.display), timeout=15, what="the alert")
        close_alerts(self.display)
        # A second start asks nothing of the other user's socket, and says so.
        at = app.mark()
        # Not through run_once: the alert helper it starts would hold its output pipes open.
        second = subprocess.Popen([BIN], env=app.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(second.wait(timeout=30), 0)
        app.wait_log(r"^another copy still holds the lock, so this one closed$", after=at)
        app.wait_log(r"^Quarlox is already running, but another user on this computer \(user id 65534\) holds "
                     r"the name its copies reach each other by, so nothing was sent there", after=at)
        wait_for(lambda: visible_alerts(self.display), timeout=15, what="the second start's alert")
        close_alerts(self.display)
        squatter.kill()
        heard = squatter.communicate()[0].split()
        # The first copy's look at who holds the name and the second start's
        # connection: neither sent a byte.
        self.assertEqual(heard, ["0", "0"])
        self.assertIsNone(app.proc.poll())

    def test_quit_signals_end_through_the_quit_path(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                app = self.make_app().start()
                app.signal(sig)
                self.assertEqual(app.wait(), 0)
                tail = app.messages()[-2:]
                self.assertEqual(tail, ["the app is quitting", "closed"])
                self.assertFalse(lock_is_held(app.path("quarlox.lock")))

    def test_page_flags(self):
        app = self.make_app()
        app.start()
        app.stop()
        # A later run: --history opens History when the hotkey is active, and
        # Settings wins over History; with no active hotkey Settings is shown.
        for args, page_if_active in ((["--history"], "History"),
                                     (["--history", "--settings"], "Settings"),
                                     ([], None)):
            with self.subTest(args=args):
                app.start(args)
                ready = app.wait_log(r"^ready, hotkey ", after=app.started)[0]
                self.assertIn("first run=false", ready)
                expected = page_if_active if "active=true" in ready else "Settings"
                if expected is None:
                    # Start-up shows its window before the ready line: the app
                    # itself says none is up, and none reached the screen.
                    self.assertIsNone(app.probe("main-window"))
                    self.assertEqual(main_windows(app), [])
                else:
                    wait_main_window(app)
                    wait_page(app, expected)
                app.stop()

    def test_hotkey_override_reaches_the_file_on_a_first_run(self):
        import json
        for text, shown in (("ctrl+shift+KeyS", "Ctrl + Shift + S"), ("", "Ctrl + Alt + W")):
            with self.subTest(text=text):
                app = self.make_app(args=["--hotkey", text]).start()
                ready = app.wait_log(r"^ready, hotkey ")[0]
                self.assertTrue(ready.startswith(f"ready, hotkey {shown}, "), ready)
                with open(app.path("settings.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["hotkey"], text)

    def test_after_update_waits_for_the_lock_then_runs(self):
        first = self.make_app().start()
        second = App(self.display, home=first.home)
        self.addCleanup(second.cleanup)
        second.start(["--after-update"], wait_ready=False)
        time.sleep(1.5)
        # Still trying: neither closed nor ready.
        self.assertIsNone(second.proc.poll())
        self.assertEqual(len(first.wait_log(r"^ready, hotkey ")), 1)
        at = first.mark()
        first.stop()
        first.wait_log(r"^ready, hotkey ", after=at, timeout=20)
        first.wait_log(r"^this copy was started by an update$")
        first.wait_log(r"^toast Updated: Updated to Quarlox 0\.2\.7 \| Everything is where you left it$")
        self.assertNotIn("another copy still holds the lock, so this one closed", first.messages())

    def test_no_display_is_a_clear_failure(self):
        app = self.make_app()
        env = app.env
        env.pop("DISPLAY", None)
        done = subprocess.run([BIN], env=env, capture_output=True, timeout=30)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"cannot start", done.stderr)
        wait_for(lambda: any(m.startswith("cannot start: ") for m in app.messages()), what="cannot start line")


class WaylandSessionTest(DisplayTest):
    """In a Wayland session Quarlox cannot hear its hotkey or show its
    capture over Wayland windows: it says so in an alert and the log, and
    closes without claiming to be ready. (The display itself is X11 here.)"""

    def run_to_end(self, app):
        """Runs the app to its end: (exit status, what it wrote to stderr).
        The alert helper it leaves running keeps what it inherited open, so
        stderr goes to a file rather than a pipe."""
        with tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([BIN], env=app.env, stdout=subprocess.DEVNULL, stderr=err)
            try:
                returncode = proc.wait(timeout=90)
            finally:
                end_process(proc)
            err.seek(0)
            return returncode, err.read()

    def test_a_wayland_session_is_told_and_never_ready(self):
        signs = [({"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-0"}, "XDG_SESSION_TYPE is wayland"),
                 ({"WAYLAND_DISPLAY": "wayland-1"}, r"WAYLAND_DISPLAY is set \(wayland-1\)")]
        for env, why in signs:
            with self.subTest(**env):
                app = self.make_app(env=env)
                returncode, stderr = self.run_to_end(app)
                self.assertEqual(returncode, 1)
                self.assertIn(b"Quarlox needs an X11 session", stderr)
                app.wait_log(rf"^cannot start: this is a Wayland session \({why}\), and Quarlox needs an X11 "
                             r"session; choose one at the login screen \(\"GNOME on Xorg\", \"Plasma \(X11\)\" or an "
                             r"Xfce session\)$")
                wait_for(lambda: visible_alerts(self.display), timeout=20, what="the alert window")
                app.wait_log(r"^Quarlox needs an X11 session\. In a Wayland session it cannot hear its hotkey")
                self.assertFalse([m for m in app.messages() if m.startswith("ready")], app.log())
                close_alerts(self.display)

    @unittest.skipUnless(shutil.which("weston") and shutil.which("Xwayland"), "weston and Xwayland are needed")
    def test_an_xwayland_server_is_told_by_its_outputs(self):
        # weston without a screen of its own, running Xwayland for X programs;
        # the app is given only the X display, as a Wayland desktop's X
        # programs are when the session's variables are lost on the way.
        runtime = tempfile.mkdtemp(prefix="quarlox-weston-")
        os.chmod(runtime, 0o700)
        log = os.path.join(runtime, "weston.log")
        env = {**self.display.env, "XDG_RUNTIME_DIR": runtime}
        env.pop("DISPLAY")
        with open(log, "w") as out:
            weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-quarlox",
                                       "--xwayland", "--idle-time=0"], env=env, stdout=out, stderr=out)
        self.addCleanup(shutil.rmtree, runtime, True)
        self.addCleanup(end_process, weston)

        def display_number():
            with open(log) as f:
                m = re.search(r"xserver listening on display (:\d+)", f.read())
            return m and m.group(1)
        number = wait_for(display_number, timeout=30, what="weston's X display")
        app = self.make_app(env={"DISPLAY": number})
        returncode, stderr = self.run_to_end(app)
        self.assertEqual(returncode, 1, stderr)
        app.wait_log(r"^cannot start: this is a Wayland session \(the X server is XWayland \(its output XWAYLAND0\)\)")
        self.assertFalse([m for m in app.messages() if m.startswith("ready")], app.log())
        # The alert shows on Xwayland (rootless: a window of its own on weston's screen).
        xwayland = {**self.display.env, "DISPLAY": number}
        alerts = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quarlox$"], env=xwayland,
                                        capture_output=True, text=True, timeout=20).stdout.split()
        window = wait_for(alerts, timeout=30, what="the alert on Xwayland")[0]
        pid = subprocess.run(["xdotool", "getwindowpid", window], env=xwayland, capture_output=True, text=True,
                             timeout=20).stdout.strip()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertTrue(f.read().split(b"\0")[0].endswith(b"quarlox-alert"))
        os.kill(int(pid), signal.SIGTERM)

    def test_an_x11_session_starts_as_ever(self):
        app = self.make_app(env={"XDG_SESSION_TYPE": "x11"}).start()
        self.assertFalse([m for m in app.messages() if "Wayland" in m], app.log())


class FatalErrorLogTest(DisplayTest):
    def test_fatal_errors_are_logged_with_a_backtrace_and_the_process_dies(self):
        for command, argument, status, first in (
                ("crash-signal", "", -signal.SIGSEGV, "panic: fatal signal 11 (Segmentation fault)"),
                ("crash-throw", "broken", -signal.SIGABRT, "panic: uncaught exception: broken")):
            with self.subTest(command=command):
                app = self.make_app().start()
                app.test_command(command, argument)
                self.assertEqual(app.wait(), status)
                panic = app.wait_log(r"^panic: ")[0].split("\n")
                self.assertEqual(panic[0], first)
                self.assertGreater(len(panic), 2)  # the backtrace follows on lines without a time
