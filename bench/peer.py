"""The peer tool (flameshot) as the benchmarks run it: a home of its own, on
a D-Bus session bus of the display's own (its command line talks to its
daemon through one), from a private copy of its binary. The peer lets one
instance run per binary path on the whole machine, so one started from
/usr/bin on a second display would join the first and time the wrong one."""

import os
import shutil
import subprocess
import tempfile

import harness

NAME = "flameshot"


def installed():
    return shutil.which(NAME) is not None


def session_bus():
    """Starts a session bus for the programs the benchmark starts from now
    on (they take its environment); returns the bus's pid for end_bus."""
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, timeout=20, check=True).stdout.split()
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = out[0]
    return int(out[1])


def end_bus(pid):
    subprocess.run(["kill", str(pid)], check=False)
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)


class Daemon:
    """The peer's resident process, with its own home, configuration and
    copy of the binary. `launch_message` keeps its default start-up message
    (which loads GL and LLVM and costs memory); without it the message is
    turned off in its configuration."""

    def __init__(self, display, launch_message=True):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="quarlox-peer-")
        self.binary = os.path.join(self.home, "bin", NAME)
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy2(shutil.which(NAME), self.binary)
        if not launch_message:
            config = os.path.join(self.home, ".config", NAME)
            os.makedirs(config)
            with open(os.path.join(config, f"{NAME}.ini"), "w") as f:
                f.write("[General]\nshowStartupLaunchMessage=false\n")
        self.proc = None

    def env(self):
        return {**self.display.env, "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                "XDG_RUNTIME_DIR": self.home, "QT_FONT_DPI": "96"}

    def start(self):
        os.chmod(self.home, 0o700)
        self.proc = self.display.start_process([self.binary], env=self.env())
        return self

    def command(self, *args):
        """Runs the peer's command line against the daemon, without waiting.
        A daemon that has ended (one that handed over to another instance of
        the peer and quit) is an error, not a figure of another process."""
        if not self.alive():
            raise RuntimeError("the peer's process has ended: it joined another instance")
        return subprocess.Popen([self.binary, *args], env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc:
            harness.end_process(self.proc, timeout=5)
            self.display.procs.remove(self.proc)
        shutil.rmtree(self.home, ignore_errors=True)
