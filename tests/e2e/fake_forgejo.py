"""A scripted Forgejo on loopback for black-box tests: records every request, replays registered answers.

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        env = isolated_env(home, forgejo_host=forgejo.url)
        ...
        assert forgejo.requests[0].path == "/api/v1/repos/o/r"

Routes match the method and the raw path exactly as sent (percent-encoding kept, query excluded); a route
registered with a "?" in its path matches the raw path and query together and wins over one without.
An answer is (status, headers, body) or a callable taking the Request and returning that triple.
"""
import json
import socket
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

NOT_FOUND = (404, {}, {"message": "not found"})


@dataclass
class Request:
    method: str
    target: str          # the request target as received: raw path plus "?query" when present
    path: str            # raw path, percent-encoding untouched
    query: str           # raw query string without "?", "" when absent
    headers: list        # [(name, value)] in the order received
    body: bytes = b""
    answered: int = 0    # status sent back
    _lower: dict = field(default_factory=dict, repr=False)

    def header(self, name, default=None):
        """The value of a header, by case-insensitive name (the last one when repeated)."""
        return self._lower.get(name.lower(), default)

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def compact_body(self):
        """The body as sent, decoded as text; compare with a compact JSON string to check key order too."""
        return self.body.decode("utf-8")


@dataclass
class Stream:
    """A body generated while it is sent, never held whole: `size` bytes of a repeating pattern (of every byte
    value, or with `text` of ASCII letters, up to `binary_from` when set). With `cut_at`, the connection closes after
    that many bytes although Content-Length promised `size`; with `chunked`, no length is announced and the body
    comes in chunks."""
    size: int
    cut_at: int = None
    chunked: bool = False
    text: bool = False
    binary_from: int = None
    PATTERN = bytes(range(256)) * 256
    TEXT = b"abcdefghijklmnopqrstuvwxyz012345" * 2048

    def pieces(self, limit=None):
        left = self.size if limit is None else min(limit, self.size)
        done = 0
        while left > 0:
            textual = self.text and (self.binary_from is None or done < self.binary_from)
            pattern = self.TEXT if textual else self.PATTERN
            if textual and self.binary_from is not None:
                pattern = pattern[:self.binary_from - done]
            piece = pattern[:left]
            left -= len(piece)
            done += len(piece)
            yield piece


def _encode(status, headers, body):
    headers = dict(headers or {})
    if isinstance(body, Stream):
        return status, headers, body
    if isinstance(body, bytes):
        data = body
    elif isinstance(body, str):
        data = body.encode("utf-8")
        headers.setdefault("Content-Type", "text/plain; charset=utf-8")
    elif body is None:
        data = b""
    else:
        data = json.dumps(body, separators=(",", ":")).encode("utf-8")
        headers.setdefault("Content-Type", "application/json;charset=utf-8")
    return status, headers, data


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"   # keep-alive unless the client asks to close
    server_version = "FakeForgejo"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.fake._connected()

    def log_message(self, *args):
        pass  # the test reads the recorded requests instead

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        target = self.path
        path, _, query = target.partition("?")
        pairs = list(self.headers.items())
        req = Request(self.command, target, path, query, pairs, self._read_body(),
                      _lower={k.lower(): v for k, v in pairs})
        fake = self.server.fake
        answer = fake._answer_for(req)
        try:
            status, headers, body = answer(req) if callable(answer) else answer
        except Exception as exc:  # a broken test callable shows up as a 500, not as a hung client
            status, headers, body = 500, {}, {"message": f"fake answer failed: {exc!r}"}
        status, headers, data = _encode(status, headers, body)
        req.answered = status
        fake._record(req)

        lines = [f"HTTP/1.1 {status} {self.responses.get(status, ('Status',))[0]}"]
        for name, value in headers.items():
            lines.append(f"{name}: {value}")
        if isinstance(data, Stream):
            self._send_stream(lines, data)
            return
        lines.append(f"Content-Length: {len(data)}")
        if self.close_connection:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        # one write for head and body, so the client is never left waiting on a delayed segment
        self.wfile.write(head + (b"" if self.command == "HEAD" else data))

    def _send_stream(self, lines, stream):
        lines.append("Transfer-Encoding: chunked" if stream.chunked else f"Content-Length: {stream.size}")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        for piece in stream.pieces(stream.cut_at):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if stream.chunked else piece)
        if stream.chunked and stream.cut_at is None:
            self.wfile.write(b"0\r\n\r\n")
        if stream.cut_at is not None:
            self.close_connection = True  # the rest never comes

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


class _Server(ThreadingHTTPServer):
    request_queue_size = 256  # overlapping calls connect at once; a short queue drops their first attempts


class FakeForgejo:
    def __init__(self, handler=None, tls=None):
        """`handler`: a request handler class of its own in place of the scripted routes; `tls`: an
        ssl.SSLContext to serve HTTPS with."""
        self._lock = threading.Lock()
        self._routes = {}
        self._requests = []
        self._connections = 0
        self._server = _Server(("127.0.0.1", 0), handler or _Handler)
        self._server.daemon_threads = True
        self._server.block_on_close = False
        self._server.fake = self
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self._scheme = "http" if tls is None else "https"
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"{self._scheme}://127.0.0.1:{self.port}"

    def route(self, method, raw_path, status=200, body=None, headers=None, answer=None):
        """Registers an answer for (method, raw path); `answer` (a callable) replaces status/headers/body."""
        with self._lock:
            self._routes[(method.upper(), raw_path)] = answer if answer is not None else (status, headers, body)

    def _answer_for(self, req):
        with self._lock:
            return (self._routes.get((req.method, req.target))
                    or self._routes.get((req.method, req.path))
                    or NOT_FOUND)

    def _record(self, req):
        with self._lock:
            self._requests.append(req)

    def _connected(self):
        with self._lock:
            self._connections += 1

    @property
    def connections(self):
        """How many TCP connections have been accepted so far."""
        with self._lock:
            return self._connections

    @property
    def requests(self):
        """Every request so far, in arrival order."""
        with self._lock:
            return list(self._requests)

    def api_requests(self):
        """Requests other than the OAuth token endpoint."""
        return [r for r in self.requests if not r.path.startswith("/login/oauth/")]

    def clear(self):
        with self._lock:
            self._requests.clear()

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


@pytest.fixture
def forgejo():
    """A running FakeForgejo for one test; import this name into a test module to use it."""
    with FakeForgejo() as fake:
        yield fake
