"""One MCP session on either transport for black-box tests of overlapping calls: calls are sent without
waiting for their answers, which are then taken by id."""
import os
import threading
import time

from harness import StdioClient, isolated_env
from http_harness import HttpServer, sse_messages

# The blocking pool: four threads a core, at least eight; a session runs half of it at once over HTTP.
POOL = max(8, 4 * os.cpu_count())
SHARE = POOL // 2


def fair_share(sessions):
    """What each of `sessions` sessions with calls may run before it stops coming first for a thread."""
    return max(1, min(SHARE, POOL // sessions))


BOUND = 64  # tool calls a session holds unanswered
MAX_SESSIONS = 10_000  # live HTTP sessions, as docs/limits.md names it
BUSY = "Service Unavailable: 64 tool calls of this session wait for their answer"
STDIO_BUSY = {"code": -32603, "message": "64 tool calls of this session wait for their answer"}


def call_message(rid, tool, arguments):
    return {"jsonrpc": "2.0", "id": rid, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}


class Stdio:
    """One stdio session; calls are sent without waiting, answers read by id."""

    def __init__(self, env, flags=()):
        self.client = StdioClient(env, args=("serve", *flags))
        self.early = {}

    def start(self, message):
        self.client.send(message)

    def answer(self, rid, timeout=20):
        deadline = time.monotonic() + timeout
        while rid not in self.early:
            message = self.client.read(max(0.01, deadline - time.monotonic()))
            self.early[message["id"]] = message
        return self.early.pop(rid)

    def ping(self, rid):
        self.start({"jsonrpc": "2.0", "id": rid, "method": "ping"})
        return self.answer(rid)

    def cancel(self, rid):
        self.client.notify("notifications/cancelled", {"requestId": rid, "reason": "the user gave up"})

    def unanswered(self, rid):
        """Read after a later answer: whether `rid` got none (it was cancelled)."""
        return rid not in self.early

    def close(self):
        if self.client.proc.poll() is None:
            self.client.proc.kill()
            self.client.proc.wait()


class Http:
    """One HTTP session; each call is posted on a thread of its own, answers collected by id."""

    def __init__(self, home, forgejo, flags=(), server=None, env=None):
        """`server`: a running server to open the session on, which close() then leaves running; `env`: what the
        environment of one started here has besides."""
        extra = {**({"MCP_ALLOW_EDIT": "1"} if "--allow-edit" in flags else {}), **(env or {})}
        self.own = server is None
        self.server = server or HttpServer(home, forgejo_host=forgejo.url, extra_env=extra)
        assert self.server.started, self.server.stderr()
        self.session, _ = self.server.initialize()
        self.answers, self.threads, self.ended = {}, [], {}

    def start(self, message):
        def post():
            try:
                answer = self.server.post(message, self.session)
            except OSError as exc:  # the server was stopped under a waiting call
                answer = exc
            self.ended[message["id"]] = time.monotonic()
            self.answers[message["id"]] = answer
        self.threads.append(threading.Thread(target=post, daemon=True))
        self.threads[-1].start()

    def answer(self, rid, timeout=20):
        deadline = time.monotonic() + timeout
        while rid not in self.answers and time.monotonic() < deadline:
            time.sleep(0.01)
        status, _, body = self.answers.pop(rid)
        assert status == 200, (status, body)
        messages = sse_messages(body)
        return messages[0] if messages else None

    def ping(self, rid):
        return self.server.call("ping", session=self.session, rid=rid)

    def cancel(self, rid):
        status, _, _ = self.server.post({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                         "params": {"requestId": rid}}, self.session)
        assert status == 202

    def unanswered(self, rid, timeout=20):
        """Whether the stream of `rid` ended without an answer (it was cancelled)."""
        return self.answer(rid, timeout) is None

    def close(self):
        if self.own:
            self.server.close()


def open_session(transport, home, forgejo, flags=(), env=None):
    """`env`: what the server's environment has besides the isolated one."""
    if transport == "stdio":
        return Stdio(isolated_env(home, env, forgejo_host=forgejo.url), flags)
    return Http(home, forgejo, flags, env=env)
