"""A generic package registry on loopback that publishes one build, for the self-update tests.

    with FakeRegistry() as registry:
        registry.publish("tarnwick-linux-x86_64", b"#!/bin/sh\\n...", last_modified="Tue, 02 Jan 2024 ...")
        run([..., "version", "update", "--url", registry.base], env)
        assert registry.seen("GET", "tarnwick-linux-x86_64")

`publish` serves the build under BASE/latest/NAME and, unless told otherwise, its SHA-256 sidecar under
BASE/latest/NAME.sha256 in the bare-hex layout. `answer` overrides what one file (or HEAD of it) gets.
"""
import email.utils
import hashlib
import os
import re
import shutil
import subprocess
import threading
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import BIN, isolated_env, run

PACKAGE_PATH = "/api/packages/owner/generic/tarnwick"


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


class FakeRegistry:
    def __init__(self):
        self.files = {}        # name -> (status, headers, body) for GET
        self.heads = {}        # name -> (status, headers) overriding HEAD
        self.requests = []     # (method, path) in the order received
        self._lock = threading.Lock()
        registry = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, with_body):
                with registry._lock:
                    registry.requests.append((self.command, self.path))
                prefix = PACKAGE_PATH + "/latest/"
                name = self.path[len(prefix):] if self.path.startswith(prefix) else None
                status, headers, body = registry.files.get(name, (404, {}, b"not found"))
                if not with_body and name in registry.heads:
                    status, headers = registry.heads[name]
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.base = "http://127.0.0.1:%d%s" % (self._server.server_address[1], PACKAGE_PATH)

    def url(self, name):
        return self.base + "/latest/" + name

    def publish(self, name, build, last_modified=None, sidecar="hex"):
        """Serves `build`; sidecar is "hex", None (absent: 404) or the exact sidecar bytes/text."""
        headers = {"Content-Type": "application/octet-stream"}
        if last_modified is not None:
            headers["Last-Modified"] = last_modified
        self.files[name] = (200, headers, build)
        if sidecar == "hex":
            sidecar = sha256_hex(build) + "\n"
        if sidecar is None:
            self.files.pop(name + ".sha256", None)
        else:
            data = sidecar.encode("utf-8") if isinstance(sidecar, str) else sidecar
            self.files[name + ".sha256"] = (200, {"Content-Type": "text/plain"}, data)

    def answer(self, name, status, body=b"", headers=None, head_only=False):
        if head_only:
            self.heads[name] = (status, headers or {})
        else:
            self.files[name] = (status, headers or {}, body)

    def seen(self, method, name):
        return (method, PACKAGE_PATH + "/latest/" + name) in self.requests

    def __enter__(self):
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


# The binary under test: its identity, and private copies that an update may replace.
BANNER = re.compile(r"^tarnwick (0\.2\.0 \(([0-9a-f]{12}), built (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\))\n$")
NEW_LONG_VERSION = "9.9.9 (0123456789ab, built 2030-01-01T00:00:00Z)"
NEW_BUILD = ("#!/bin/sh\necho 'tarnwick %s'\n" % NEW_LONG_VERSION).encode()
BROKEN_BUILD = b"#!/bin/sh\necho 'boom' >&2\nexit 1\n"
ARTIFACT = "tarnwick-linux-x86_64"


def identity(home):
    """(long version, build date) of the binary under test."""
    status, out, _ = run(["--version"], isolated_env(home))
    assert status == 0
    m = BANNER.match(out)
    assert m, out
    return m.group(1), m.group(3)


def http_date(rfc3339, seconds=0):
    when = datetime.strptime(rfc3339, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    return email.utils.format_datetime(when + timedelta(seconds=seconds), usegmt=True)


def install_copy(folder):
    """A copy of the built binary in `folder`, so an update never touches the build output."""
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(os.path.realpath(folder), "tarnwick")
    shutil.copyfile(BIN, exe)
    os.chmod(exe, 0o755)
    return exe


def run_copy(exe, args, home, timeout=60):
    env = isolated_env(home)
    p = subprocess.run([exe, *args], env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()
