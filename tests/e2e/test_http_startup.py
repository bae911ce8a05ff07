"""Start-up refusals, the start event, and shutdown on a signal: open streams end, running calls answer first,
waiting ones are answered at once without reaching Forgejo, whatever became of their session."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from call_clients import SHARE, Http, call_message
from fake_forgejo import FakeForgejo
from harness import BIN, run, isolated_env
from http_harness import HttpServer, free_port, raw_exchange, sse_events, status_of, TOKEN
from machine import SLACK

SHUTTING_DOWN = "the server is shutting down: this tool call was not started"
TOKEN_REFUSAL = ("Error: http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start "
                 "an unauthenticated listener that would expose Forgejo credentials\n")


@pytest.mark.parametrize("token", [None, ""])
def test_missing_or_empty_token_refuses_after_write_policy(tmp_path, token):
    env = {"MCP_TRANSPORT": "HTTP"}
    if token is not None:
        env["MCP_HTTP_TOKEN"] = token
    # FORGEJO_HOST set, so that no warning about it stands between the two.
    status, out, err = run(["serve"], isolated_env(tmp_path, env, forgejo_host="http://127.0.0.1:9"))
    assert status == 1
    assert out == ""
    assert "write policy" in err
    assert err.split("write policy", 1)[1].split("\n", 1)[1].startswith(TOKEN_REFUSAL)
    assert "Caused by:" not in err


@pytest.mark.parametrize("addr", ["localhost:8080", "127.0.0.1", "[::1]", "example.com:80"])
def test_address_that_is_not_an_ip_literal_with_port_is_refused(tmp_path, addr):
    env = {"MCP_TRANSPORT": "http", "MCP_HTTP_TOKEN": TOKEN, "MCP_HTTP_ADDR": addr}
    status, _, err = run(["serve"], isolated_env(tmp_path, env))
    assert status == 1
    assert f"Error: invalid MCP_HTTP_ADDR `{addr}`\n\nCaused by:\n    invalid socket address syntax\n" in err
    assert TOKEN not in err


def test_address_in_use_is_refused_with_the_system_error(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        env = {"MCP_TRANSPORT": "http", "MCP_HTTP_TOKEN": TOKEN, "MCP_HTTP_ADDR": f"127.0.0.1:{port}"}
        status, _, err = run(["serve"], isolated_env(tmp_path, env))
    assert status == 1
    assert f"Error: failed to bind 127.0.0.1:{port}\n\nCaused by:\n    Address already in use\n" in err
    assert "starting tarnwick on http" not in err


def test_start_event_names_address_endpoint_and_host_but_never_the_token(tmp_path):
    host = "http://user:pw@127.0.0.1:9/forge"
    with HttpServer(tmp_path, forgejo_host=host) as server:
        assert server.started, server.stderr()
        status, err = server.signal()
    line = next(l for l in err.splitlines() if "starting tarnwick on http" in l)
    assert " INFO tarnwick::http: starting tarnwick on http" in line
    assert f"addr=127.0.0.1:{server.port}" in line
    assert 'endpoint="/mcp"' in line
    assert "host=http://127.0.0.1:9/forge" in line
    assert "pw" not in line
    assert TOKEN not in err
    assert status == 0


def test_unspecified_address_is_accepted(tmp_path):
    with HttpServer(tmp_path, address="0.0.0.0") as server:
        assert server.started, server.stderr()
        assert f"addr=0.0.0.0:{server.port}" in server.stderr()
        assert server.signal()[0] == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_open_streams_and_exits_zero(tmp_path, sig):
    with HttpServer(tmp_path) as server:
        session, _ = server.initialize()
        conn = server.connect(timeout=20)
        conn.request("GET", "/mcp", headers=server.mcp_headers(session, {"Accept": "text/event-stream"}))
        stream = conn.getresponse()
        assert stream.status == 200
        assert stream.getheader("Content-Type") == "text/event-stream"
        first = stream.read1(65536)
        assert sse_events(first)[0]["retry"] == "3000"
        # An idle keep-alive connection must not hold shutdown up either.
        idle = server.connect()
        idle.request("POST", "/mcp", body="{}", headers=server.mcp_headers(session))
        idle.getresponse().read()

        status, err = server.signal(sig)
        rest = stream.read()  # ends: the server closed the stream
        conn.close()
        idle.close()
    assert status == 0
    assert isinstance(rest, bytes)
    assert "INFO tarnwick::http: shutdown signal received, stopping http server" in err
    assert "Error" not in err



def test_shutdown_lets_a_running_tool_call_answer_first(tmp_path):
    release = threading.Event()
    reached = threading.Event()

    def slow_repo(_request):
        reached.set()
        release.wait(20)
        return 200, {}, {"id": 1, "name": "r", "full_name": "o/r"}

    with FakeForgejo() as forgejo, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
        forgejo.route("GET", "/api/v1/repos/o/r", answer=slow_repo)
        session, _ = server.initialize()
        result = {}

        def call():
            result["reply"] = server.call("tools/call", {"name": "get_repo", "arguments": {"owner": "o", "repo": "r"}},
                                          session=session, rid=5)

        caller = threading.Thread(target=call)
        caller.start()
        assert reached.wait(20)
        server.proc.send_signal(signal.SIGINT)
        server.wait_for_log("shutdown signal received")
        release.set()
        caller.join(20)
        status = server.proc.wait(20)
    assert status == 0
    assert json.loads(result["reply"]["result"]["content"][0]["text"])["full_name"] == "o/r"


@pytest.mark.parametrize("deleted", [False, True], ids=["live", "deleted"])
def test_shutdown_answers_calls_that_only_waited_at_once_and_never_sends_them(tmp_path, deleted):
    """40 calls of one session on a route that takes 2 s: half the pool runs, the rest waits in the session's
    lane. At the signal the waiting ones are answered at once with the shutdown error and never reach Forgejo;
    the running ones answer first, and the process ends soon after them. A session DELETEd just before the signal
    has ended its calls as cancellations: the waiting ones never reach Forgejo either, and none is answered."""
    lock, asked = threading.Lock(), []
    route_takes = 2

    def slow_repo(request):
        with lock:
            asked.append(time.monotonic())
        time.sleep(route_takes)
        return 200, {}, {"id": 1, "name": "r", "full_name": "o/r"}

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", answer=slow_repo)
        with HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
            session = Http(tmp_path, forgejo, server=server)
            for rid in range(1, 41):
                session.start(call_message(rid, "get_repo", {"owner": "o", "repo": "r"}))
            deadline = time.monotonic() + 10
            while len(asked) < SHARE and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            if deleted:
                assert server.request("DELETE", "/mcp", server.mcp_headers(session.session))[0] == 200
            time.sleep(0.1)
            assert len(asked) == SHARE
            signalled = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            status = server.proc.wait(20)
            ended = time.monotonic() - signalled
            answers = [session.answer(rid, timeout=20) for rid in range(1, 41)]
    print(f"the process ended {ended:.2f} s after the signal")
    assert status == 0
    assert len(asked) == SHARE, f"{len(asked) - SHARE} calls that only waited reached Forgejo after the signal"
    assert ended < route_takes + SLACK, f"the process ended {ended:.1f} s after the signal"
    if deleted:
        assert answers == [None] * 40, [a for a in answers if a][0]
        return
    done = [a for a in answers if "result" in a]
    refused = [a for a in answers if "error" in a]
    assert len(done) == SHARE and all(json.loads(a["result"]["content"][0]["text"])["full_name"] == "o/r" for a in done)
    assert len(refused) == 40 - SHARE
    assert all(a["error"] == {"code": -32603, "message": SHUTTING_DOWN} for a in refused), refused[0]


@pytest.mark.parametrize("closed", [(2,), (0, 1, 2), (1,)], ids=["stderr", "all-three", "stdout"])
def test_descriptors_started_closed_are_opened_on_dev_null(tmp_path, closed):
    """A launcher that closes standard descriptors must not get log lines written into the server's own
    descriptors (its event loops, sockets or files), which would take those numbers otherwise."""
    def started(proc, port):
        """Whether the server takes connections; False once it has ended (its port was taken meanwhile)."""
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                if proc.poll() is not None:
                    return False
                assert time.monotonic() < deadline
                time.sleep(0.05)

    for _ in range(5):  # someone may take the port between our probe and the bind: try another
        port = free_port()
        env = isolated_env(tmp_path, {"MCP_TRANSPORT": "http", "MCP_HTTP_ADDR": f"127.0.0.1:{port}",
                                      "MCP_HTTP_TOKEN": TOKEN})
        proc = subprocess.Popen([BIN, "serve"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env, preexec_fn=lambda: [os.close(fd) for fd in closed])
        if started(proc, port):
            break
    try:
        assert proc.poll() is None, "the server never took connections"
        # A request whose refusal is logged, after the listener and a connection were opened.
        got = raw_exchange(port, f"POST /mcp HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer {TOKEN}\r\n"
                                 f"Content-Length: 2\r\nConnection: close\r\n\r\n{{}}".encode())
        assert status_of(got) == (403, b"Forbidden: Host header is not allowed")
        for fd in closed:
            assert os.readlink(f"/proc/{proc.pid}/fd/{fd}") == "/dev/null", fd
    finally:
        proc.kill()
        proc.wait()
