"""Pieces of the upload tests: a loopback image host that records every
request and answers from a script (plain HTTP, or HTTPS with a certificate
made for the test), a seeded history with a capture file, and the settings
that point the app at the host."""

import http.server
import json
import os
import re
import ssl
import struct
import subprocess
import threading
import time
import zlib


def make_png(width=4, height=3, seed=0):
    """A small valid RGB PNG whose bytes depend on `seed`."""
    rows = b"".join(b"\0" + bytes((x * 40 + seed) % 256 for x in range(width * 3)) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Request:
    def __init__(self, method, path, headers, body, at):
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value) as sent
        self.body = body
        self.at = at  # time.monotonic() when it arrived

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def boundary(self):
        m = re.fullmatch(r"multipart/form-data; boundary=(\S+)", self.header("Content-Type") or "")
        return m.group(1) if m else None


class Answer:
    """One scripted answer. `hold` is an Event the host waits on first."""

    def __init__(self, status=200, body=b"", headers=(), hold=None):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers)
        self.hold = hold


class FakeHost:
    """A loopback HTTP(S) host in a thread of the test process."""

    def __init__(self, tls_dir=None):
        self.requests = []
        self.script = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with host.lock:
                    host.requests.append(Request(self.command, self.path, list(self.headers.items()), body,
                                                 time.monotonic()))
                    answer = host.script.pop(0) if host.script else Answer(404, "no script")
                    host.arrived.notify_all()
                if answer.hold is not None:
                    answer.hold.wait(60)
                self.send_response(answer.status)
                for name, value in answer.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer.body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(answer.body)

            do_GET = do_POST = do_DELETE = do_PUT = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.scheme = "http"
        self.ca_file = None
        if tls_dir is not None:
            cert, key = make_certificate(tls_dir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
            self.ca_file = cert
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        host = "localhost" if self.scheme == "https" else "127.0.0.1"
        return f"{self.scheme}://{host}:{self.server.server_address[1]}{path}"

    def answer(self, *answers):
        with self.lock:
            self.script.extend(answers)

    def wait_requests(self, count, timeout=20):
        end = time.monotonic() + timeout
        with self.lock:
            while len(self.requests) < count:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the host got {len(self.requests)} requests, not {count}")
                self.arrived.wait(left)
            return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def make_certificate(folder):
    """A self-signed certificate for localhost, made with openssl now."""
    cert, key = os.path.join(folder, "host.crt"), os.path.join(folder, "host.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def multipart(boundary, fields, file_field, file_name, png):
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode() +
                value.encode() + b"\r\n")
    out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{file_field}\"; "
            f"filename=\"{file_name}\"\r\nContent-Type: image/png\r\n\r\n").encode()
    return out + png + f"\r\n--{boundary}--\r\n".encode()


def seed_capture(app, capture_id, name="shot.png", png=None, link=None, delete=None):
    """Writes a capture file and its history line (and a link line) before the app starts."""
    png = png if png is not None else make_png(seed=capture_id % 200)
    folder = os.path.join(app.tmp, "shots")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(png)
    os.makedirs(app.home, exist_ok=True)
    with open(app.path("history.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"id": capture_id, "path": path, "app": "", "title": "", "width": 4, "height": 3},
                           separators=(",", ":")) + "\n")
        if link:
            line = {"id": capture_id, "url": link}
            if delete:
                line["delete"] = delete
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
    return path, png


def write_settings(app, **fields):
    """A settings file with the given fields (the rest take their defaults)."""
    os.makedirs(app.home, exist_ok=True)
    with open(app.path("settings.json"), "w", encoding="utf-8") as f:
        json.dump(fields, f)


def history_lines(app):
    try:
        with open(app.path("history.jsonl"), encoding="utf-8") as f:
            return [line for line in f.read().split("\n") if line]
    except FileNotFoundError:
        return []


def start_loaded(app):
    """Starts the app and waits until its history is loaded."""
    app.start()
    app.wait_log(r"^history has \d+ captures")
    return app
