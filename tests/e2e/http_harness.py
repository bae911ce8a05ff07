"""Helpers for black-box tests of the HTTP transport: start `tarnwick serve` on a free loopback port,
send raw or MCP requests, read event streams, and stop it with a signal."""
import http.client
import json
import os
import resource
import signal
import socket
import subprocess
import threading
import time

from harness import BIN, isolated_env, sanitized, skip_if_sanitized, status_kib

TOKEN = "e2e-token-0123456789"
PROTOCOL = "2025-11-25"
STARTED = "starting tarnwick on http"
HEAD_WAIT = 10  # seconds a connection that has not shown the token has to send a whole request head


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpServer:
    """`tarnwick serve` over HTTP on 127.0.0.1; stderr is collected, the port is free when it starts."""

    def __init__(self, home, token=TOKEN, extra_env=None, forgejo_host="http://127.0.0.1:9", port=None, nofile=None,
                 fsize=None, prefix=(), address="127.0.0.1"):
        """`address`: the one it listens on, at `port` or a free one; the harness reaches it on the loopback."""
        self.token = token
        for _ in range(5):
            self.port = port or free_port()
            env = {"MCP_TRANSPORT": "http", "MCP_HTTP_ADDR": f"{address}:{self.port}"}
            if token is not None:
                env["MCP_HTTP_TOKEN"] = token
            env.update(extra_env or {})
            self.env = isolated_env(home, env, forgejo_host=forgejo_host)
            # `nofile`, `fsize`: the descriptor and file size limits the server runs under.
            limits = [(resource.RLIMIT_NOFILE, nofile), (resource.RLIMIT_FSIZE, fsize)]
            limits = [(which, value) for which, value in limits if value]

            def limit():
                for which, value in limits:
                    resource.setrlimit(which, (value, value))

            # `prefix`: a command that runs the binary, such as setpriv to serve as another user.
            self.proc = subprocess.Popen([*prefix, BIN, "serve"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=self.env,
                                         preexec_fn=limit if limits else None)
            self._stderr = []
            self._started = threading.Event()
            self._reader = threading.Thread(target=self._pump, daemon=True)
            self._reader.start()
            deadline = time.monotonic() + 20
            while not self._started.is_set() and self.proc.poll() is None and time.monotonic() < deadline:
                self._started.wait(0.05)
            if self._started.is_set():
                return
            self.proc.wait(timeout=20)
            if port is not None or "failed to bind" not in self.stderr():
                return  # a start-up refusal the test wants to see
            # Someone took the port between our probe and the bind: try another.

    def _pump(self):
        for line in iter(self.proc.stderr.readline, b""):
            text = line.decode("utf-8", "replace")
            self._stderr.append(text)
            if STARTED in text:
                self._started.set()

    @property
    def started(self):
        return self._started.is_set()

    def stderr(self):
        return "".join(self._stderr)

    def wait_for_log(self, text, timeout=10):
        """The first stderr line containing `text`, waiting for the reader thread to see it."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.stderr().splitlines():
                if text in line:
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line with {text!r} in:\n{self.stderr()}")
            time.sleep(0.02)

    def connect(self, timeout=20):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def auth(self):
        return {"Authorization": f"Bearer {self.token}"}

    def request(self, method, path="/mcp", headers=None, body=None, conn=None):
        """One request; returns (status, {lower-case name: value}, body bytes)."""
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            if own:
                conn.close()

    def mcp_headers(self, session=None, extra=None):
        h = {**self.auth(), "Host": f"127.0.0.1:{self.port}", "Content-Type": "application/json",
             "Accept": "application/json, text/event-stream"}
        if session:
            h["Mcp-Session-Id"] = session
        h.update(extra or {})
        return h

    def post(self, message, session=None, extra=None, conn=None):
        body = message if isinstance(message, (bytes, str)) else json.dumps(message)
        return self.request("POST", "/mcp", self.mcp_headers(session, extra), body, conn)

    def initialize(self, conn=None):
        """Initializes a session; returns (session id, initialize result)."""
        status, headers, body = self.post({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}},
            conn=conn)
        assert status == 200, (status, body)
        session = headers["mcp-session-id"]
        result = sse_messages(body)[0]["result"]
        status, _, _ = self.post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session, conn=conn)
        assert status == 202
        return session, result

    def call(self, method, params=None, session=None, rid=1, conn=None):
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        status, headers, body = self.post(msg, session, conn=conn)
        assert status == 200, (status, body)
        assert headers["content-type"].startswith("text/event-stream")
        return sse_messages(body)[0]

    def open_sessions(self, count, batch=200, client_info=None):
        """Opens `count` sessions with initialize requests sent `batch` at a time on one connection; returns
        (status, session id) of each answer."""
        body = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": PROTOCOL, "capabilities": {},
            "clientInfo": client_info or {"name": "e2e", "version": "1"}}}).encode()
        head = "".join(f"{k}: {v}\r\n" for k, v in self.mcp_headers().items())
        request = f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\n\r\n".encode() + body
        answers = []
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s, s.makefile("rb") as f:
            while len(answers) < count:
                n = min(batch, count - len(answers))
                s.sendall(request * n)
                for _ in range(n):
                    status, length, session = f.readline(), 0, None
                    while (line := f.readline()) != b"\r\n":
                        name, _, value = line.decode().partition(":")
                        length = int(value) if name.lower() == "content-length" else length
                        session = value.strip() if name.lower() == "mcp-session-id" else session
                    f.read(length)
                    answers.append((int(status.split()[1]), session))
        return answers

    def signal(self, sig=signal.SIGINT, timeout=20):
        """Sends the signal and waits; returns (exit status, stderr text)."""
        self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        return status, self.stderr()

    def rss_kib(self):
        return status_kib(self.proc.pid, "VmRSS")

    def sanitized(self):
        return sanitized(self.proc.pid)

    def skip_if_sanitized(self):
        __tracebackhide__ = True
        skip_if_sanitized(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def server_sockets(server):
    """Sockets the server holds open, its listening socket among them."""
    fds = f"/proc/{server.proc.pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)).startswith("socket:")
        except FileNotFoundError:
            pass  # closed while we looked
    return count


def sse_events(body):
    """Parses an event stream into a list of {field: value} dicts (comments dropped, data lines joined)."""
    text = body.decode("utf-8") if isinstance(body, bytes) else body
    events = []
    for block in text.split("\n\n"):
        if not block:
            continue
        event = {}
        for line in block.split("\n"):
            if line.startswith(":"):
                continue
            name, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            event[name] = event[name] + "\n" + value if name in event else value
        if event:
            events.append(event)
    return events


def sse_messages(body):
    """The JSON-RPC messages carried by an event stream."""
    return [json.loads(e["data"]) for e in sse_events(body) if e.get("data")]


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes on a fresh connection and reads until the server closes or the timeout."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if b"\r\n\r\n" in b"".join(chunks) and _complete(b"".join(chunks)):
                    break
        except socket.timeout:
            pass
        return b"".join(chunks)


def read_to_close(s, timeout=5):
    """Everything the server sends until it closes, and whether it closed (a reset counts) within `timeout`."""
    s.settimeout(timeout)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        return data, False
    return data, True


def _complete(data):
    head, _, rest = data.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(rest) >= int(value.strip())
    return True


def status_of(raw):
    """Status code and body of a raw HTTP response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body
