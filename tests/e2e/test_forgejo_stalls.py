"""A Forgejo that accepts a request and then says nothing: the call ends with a transport failure once
the silence limit has passed, and end of input or Ctrl+C ends the process within that limit."""
import signal
import socket
import threading
import time

from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env
from http_harness import HttpServer, sse_messages
from machine import SLACK

SILENCE_LIMIT = 30
OR = {"owner": "o", "repo": "r"}


def stalled(forgejo, release):
    forgejo.route("GET", "/api/v1/repos/o/r", answer=lambda req: (release.wait(120), (200, {}, {"id": 1}))[1])


def test_stalled_call_fails_and_end_of_input_ends_the_process_within_the_limit(tmp_path):
    release = threading.Event()
    with FakeForgejo() as forgejo:
        stalled(forgejo, release)
        try:
            with StdioClient(isolated_env(tmp_path, forgejo_host=forgejo.url)) as c:
                started = time.monotonic()
                c.send({"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                        "params": {"name": "get_repo", "arguments": OR}})
                time.sleep(1)
                c.proc.stdin.close()  # the client leaves while the call waits on Forgejo
                status = c.proc.wait(timeout=SILENCE_LIMIT + SLACK)
                elapsed = time.monotonic() - started
                answer = c.read(timeout=5)
        finally:
            release.set()
    assert status == 0
    assert SILENCE_LIMIT - 1 <= elapsed < SILENCE_LIMIT + SLACK
    assert answer["id"] == 5
    assert answer["error"] == {"code": -32603,
                               "message": f"error sending request for url ({forgejo.url}/api/v1/repos/o/r)"}


def test_ctrl_c_during_a_stalled_call_ends_the_http_server_within_the_limit(tmp_path):
    release = threading.Event()
    with FakeForgejo() as forgejo:
        stalled(forgejo, release)
        try:
            with HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
                assert server.started, server.stderr()
                session, _ = server.initialize()
                got = {}

                def call():
                    try:
                        status, _, body = server.post({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                                                       "params": {"name": "get_repo", "arguments": OR}}, session)
                        got["answer"] = (status, body)
                    except (OSError, socket.timeout) as exc:
                        got["answer"] = exc

                caller = threading.Thread(target=call, daemon=True)
                caller.start()
                time.sleep(1.5)  # the call is waiting on Forgejo by now (requests are recorded once answered)
                started = time.monotonic()
                status, stderr = server.signal(signal.SIGINT, timeout=SILENCE_LIMIT + SLACK)
                elapsed = time.monotonic() - started
                caller.join(5)
        finally:
            release.set()
    assert status == 0, stderr
    assert elapsed < SILENCE_LIMIT + SLACK
    assert "shutdown signal received, stopping http server" in stderr
    if isinstance(got.get("answer"), tuple) and got["answer"][0] == 200:
        assert sse_messages(got["answer"][1])[0]["error"]["code"] == -32603
