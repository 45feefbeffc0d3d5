"""A loopback HTTPS release server with a self-signed certificate, test
release keys, signed bundles made by scripts/package, and running the app
from a bundle of its own (so that an update can replace it)."""

import ctypes
import hashlib
import http.server
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import zipfile

import harness

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QUARLOX_BUILD") or os.path.join(ROOT, "build")


def _load_package():
    path = os.path.join(ROOT, "scripts", "package")
    loader = importlib.machinery.SourceFileLoader("quarlox_package", path)
    spec = importlib.util.spec_from_loader("quarlox_package", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


package = _load_package()


def make_key(folder, name="release"):
    """An Ed25519 key pair: (private PEM path, public key as 64 hex digits)."""
    pem = os.path.join(folder, f"{name}.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", pem], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return pem, der[-32:].hex()


def make_cert(folder):
    """A self-signed certificate for 127.0.0.1: (certificate path, key path)."""
    cert = os.path.join(folder, "server.crt")
    key = os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def sign(pem, data):
    return package.sign(pem, data)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ReleaseServer:
    """Serves {path: (status, bytes)} over HTTPS on 127.0.0.1; keeps the paths asked for."""

    def __init__(self, cert, key):
        self.pages = {}
        self.asked = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.asked.append(self.path)
                status, body = server.pages.get(self.path, (404, b"not here"))
                self.send_response(status)
                if status in (301, 302, 307, 308):
                    self.send_header("Location", server.base + "linux/elsewhere.sig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"https://127.0.0.1:{self.port}/"

    def url(self, path):
        return self.base + path.lstrip("/")

    def feed(self, record, signature):
        self.pages["/linux/latest.json"] = (200, record)
        self.pages["/linux/latest.json.sig"] = (200, signature)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def start_feed(owner, prefix):
    """Gives a test class a folder, a release key pair, a certificate and a
    loopback feed server as attributes (tmp, pem, pub, cert, server)."""
    owner.tmp = tempfile.mkdtemp(prefix=prefix)
    owner.pem, owner.pub = make_key(owner.tmp)
    owner.cert, key = make_cert(owner.tmp)
    owner.server = ReleaseServer(owner.cert, key)


def stop_feed(owner):
    owner.server.stop()
    shutil.rmtree(owner.tmp, ignore_errors=True)


def feed_env(owner):
    """The environment that points the app at the feed and trusts its key and certificate."""
    return {"QUARLOX_FEED_BASE": owner.server.base, "QUARLOX_TEST_RELEASE_KEY": owner.pub,
            "QUARLOX_TEST_CA_FILE": owner.cert}


def record(version, exe, digest):
    return json.dumps({"version": version, "exe": exe, "sha256": digest}).encode()


def make_bundle(out, pem, version):
    """A signed Quarlox.app of the current build in `out`; returns its path."""
    os.makedirs(out, exist_ok=True)
    return package.make_bundle(BUILD, out, version, pem)


def zip_bytes(app, folder, extra=()):
    """The bundle as a zip with it at the top level, plus extra (name, bytes) entries."""
    path = os.path.join(folder, "bundle.zip")
    package.make_zip(app, path)
    with zipfile.ZipFile(path, "a") as z:
        for name, data in extra:
            z.writestr(zipfile.ZipInfo(name), data)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def snapshot(folder):
    """Every entry under a folder: its kind, mode and contents' hash."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            entry = (st.st_mode,)
            if os.path.isfile(full) and not os.path.islink(full):
                with open(full, "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(),)
            out[os.path.relpath(full, folder)] = entry
    return out


def become_subreaper():
    """Orphaned descendants (the detached new copy) come to this process."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children_running(exe):
    """Pids of this process's children whose program is `exe`."""
    me = os.getpid()
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) != me or fields[0] == "Z":
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if argv and os.path.realpath(argv[0].decode()) == os.path.realpath(exe):
                out.append((int(pid), [a.decode() for a in argv if a]))
        except (OSError, ValueError, IndexError):
            continue
    return out


def end_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + 10
    while time.monotonic() < end:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


class BundleApp(harness.App):
    """The app started from a bundle of its own instead of the build's."""

    def __init__(self, display, program, **kw):
        super().__init__(display, **kw)
        self.program = program

    def start(self, args=None, wait_ready=True):
        self.spawn([self.program, *(args if args is not None else self.args)], wait_ready,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self


def copy_tree(src, dst):
    shutil.copytree(src, dst, symlinks=True)
