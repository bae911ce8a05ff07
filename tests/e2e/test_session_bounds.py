"""What a session holds stays bounded, and the bound holds up nothing but tool calls: over stdio a call past it
is refused at once while pings and cancellations are read whatever it is; a cancelled call that waits for a
thread ends at once and gives its room back, and so do the calls of a session that is closed; an answer holds
its room until it is in the socket, so a client that does not read holds the server to the bound's worth of
answers, and one that sends its next call on each answer never finds the session full."""
import json
import socket
import struct
import threading
import time

import pytest

from call_clients import BOUND, BUSY, MAX_SESSIONS, SHARE, STDIO_BUSY, Http, Stdio, call_message
from fake_forgejo import FakeForgejo
from harness import isolated_env, peak_kib, tool_text
from http_harness import HttpServer, server_sockets, sse_messages
from machine import SLACK

OR = {"owner": "o", "repo": "r"}
REPO = {"id": 1, "name": "r"}
# What must not wait on calls is done within SLACK; the fault is a wait as long as the calls', until they are let go.
SLOW = {"owner": "o", "repo": "slow"}
STALL = 300  # seconds a stalled route holds its calls unless let go: longer than any test waits with them held


class Stalled:
    """A route that records each request and answers only once released (or after STALL seconds)."""

    def __init__(self, forgejo, path="/api/v1/repos/o/slow"):
        self.release, self.lock, self.asked = threading.Event(), threading.Lock(), []

        def answer(req):
            with self.lock:
                self.asked.append(req)
            self.release.wait(STALL)
            return 200, {}, REPO
        forgejo.route("GET", path, answer=answer)

    def settled(self, at_least):
        """How many requests came, once at least `at_least` did and no more came for half a second."""
        deadline = time.monotonic() + 20
        while len(self.asked) < at_least and time.monotonic() < deadline:
            time.sleep(0.02)
        while True:
            seen = len(self.asked)
            time.sleep(0.5)
            if len(self.asked) == seen:
                return seen


def timed(action):
    started = time.monotonic()
    result = action()
    return result, time.monotonic() - started


def test_over_stdio_pings_and_cancellations_are_read_at_the_bound_and_a_call_past_it_is_refused(tmp_path):
    with FakeForgejo() as forgejo:
        stalled = Stalled(forgejo)
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        session = Stdio(isolated_env(tmp_path, forgejo_host=forgejo.url))
        try:
            for rid in range(1, BOUND + 1):
                session.start(call_message(rid, "get_repo", SLOW))
            running = stalled.settled(SHARE)
            session.start(call_message(100, "get_repo", OR))
            refused, refused_took = timed(lambda: session.answer(100))
            pong, ping_took = timed(lambda: session.ping(101))
            # The last first: a running call that ends on its cancellation frees a thread for one still waiting.
            for rid in range(BOUND, 0, -1):
                session.cancel(rid)
            after, after_took = timed(lambda: session.ping(102))
            time.sleep(1)
            reached = len(stalled.asked)
            session.start(call_message(103, "get_repo", OR))
            fresh = session.answer(103)
            time.sleep(0.5)
            unanswered = [rid for rid in range(1, BOUND + 1) if rid in session.early]
        finally:
            stalled.release.set()
            session.close()
    print(f"refusal after {refused_took:.3f} s, pings after {ping_took:.3f} and {after_took:.3f} s")
    assert refused == {"jsonrpc": "2.0", "id": 100, "error": STDIO_BUSY}
    assert pong["result"] == {} and after["result"] == {}
    assert max(refused_took, ping_took, after_took) < SLACK
    assert reached == running, f"{reached - running} cancelled calls reached Forgejo after their cancellation"
    assert json.loads(tool_text(fresh))["name"] == "r"
    assert unanswered == []


def test_a_cancelled_http_call_that_waits_for_a_thread_ends_at_once_and_gives_its_room_back(tmp_path):
    with FakeForgejo() as forgejo:
        stalled = Stalled(forgejo)
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        forgejo.route("GET", "/api/v1/repos/o/cancelled", body=REPO)
        session = Http(tmp_path, forgejo)
        try:
            for rid in range(1, SHARE + 1):
                session.start(call_message(rid, "get_repo", SLOW))
            assert stalled.settled(SHARE) == SHARE
            for rid in range(SHARE + 1, BOUND):
                session.start(call_message(rid, "get_repo", SLOW))
            session.start(call_message(BOUND, "get_repo", {"owner": "o", "repo": "cancelled"}))
            time.sleep(2)  # every call is taken by now; those past the share wait for a thread
            status, _, body = session.server.post(call_message(100, "get_repo", OR), session.session)
            assert (status, body.decode()) == (503, BUSY)
            cancelled = time.monotonic()
            session.cancel(BOUND)
            ended = session.answer(BOUND, timeout=30)
            took = session.ended[BOUND] - cancelled
            session.start(call_message(101, "get_repo", OR))
            time.sleep(1)
            taken = 101 not in session.answers  # a refusal would have come at once
        finally:
            stalled.release.set()
        answers = [session.answer(rid, timeout=60) for rid in [*range(1, BOUND), 101]]
        session.close()
        paths = [r.path for r in forgejo.requests]
    print(f"the cancelled call's stream ended after {took:.3f} s")
    assert ended is None
    assert took < SLACK
    assert taken, session.answers.get(101)
    assert all(json.loads(tool_text(a))["name"] == "r" for a in answers)
    assert "/api/v1/repos/o/cancelled" not in paths


def close_by_delete(server, session, conns):
    assert server.request("DELETE", "/mcp", server.mcp_headers(session))[0] == 200


def close_by_eviction(server, session, conns):
    before = server_sockets(server)
    for conn in conns:
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    # A stream learns that its client has gone at its first keep-alive, 15 s in; its session is idle once all have.
    deadline = time.monotonic() + 60
    while server_sockets(server) > before - len(conns):
        assert time.monotonic() < deadline, "the server kept the connections of clients that had gone"
        time.sleep(0.2)
    assert {status for status, _ in server.open_sessions(MAX_SESSIONS)} == {200}  # one more than the table holds


@pytest.mark.parametrize("close", [close_by_delete, close_by_eviction], ids=["delete", "eviction"])
def test_a_closed_session_ends_its_calls_as_cancellations_and_none_that_waited_reaches_forgejo(tmp_path, close):
    """40 calls of one session on a stalled route, 16 running and 24 waiting in its lane: once the session is
    closed, by its client or to make room for a new one, the running calls end without an answer and the waiting
    ones at once, and none of those reaches Forgejo when the route lets the running ones go."""
    with FakeForgejo() as forgejo, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
        assert server.started, server.stderr()
        stalled = Stalled(forgejo)
        session, _ = server.initialize()
        conns = []
        for rid in range(1, 41):
            conns.append(server.connect(timeout=30))
            conns[-1].request("POST", "/mcp", body=json.dumps(call_message(rid, "get_repo", SLOW)),
                              headers=server.mcp_headers(session))
        try:
            assert stalled.settled(SHARE) == SHARE
            closed = time.monotonic()
            close(server, session, conns)
            if close is close_by_delete:
                for conn in conns:
                    conn.sock.settimeout(10)
                bodies = [conn.getresponse().read() for conn in conns]
                took = time.monotonic() - closed
        finally:
            stalled.release.set()
        time.sleep(1)
        reached = len(stalled.asked)
        status, _, body = server.post({"jsonrpc": "2.0", "id": 1, "method": "ping"}, session)
    assert (status, body) == (404, b"Not Found: Session not found")
    assert reached == SHARE, f"{reached - SHARE} calls that waited reached Forgejo after their session was closed"
    if close is close_by_delete:
        print(f"every stream ended {took:.3f} s after the DELETE")
        assert [sse_messages(b) for b in bodies] == [[]] * 40
        assert took < SLACK


def unread_call(server, session, rid):
    """A tool call on a connection of its own, from a client that takes in 4 KiB and reads nothing."""
    message = json.dumps(call_message(rid, "get_repo", OR))
    head = "".join(f"{k}: {v}\r\n" for k, v in server.mcp_headers(session).items())
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", server.port))
    s.sendall(f"POST /mcp HTTP/1.1\r\n{head}Content-Length: {len(message)}\r\n\r\n{message}".encode())
    return s


def answer_status(s, timeout=60):
    """The status of the answer whose first bytes wait on `s`, read without taking them."""
    s.settimeout(timeout)
    first = s.recv(12, socket.MSG_PEEK)
    return int(first.split()[1])


def test_answers_a_client_does_not_read_hold_the_session_to_the_bound(tmp_path):
    """Five waves of 60 calls with 5 MiB answers from a client that reads none: once 64 answers wait for it,
    the session's next calls get 503 and memory stays flat."""
    body = json.dumps({**REPO, "description": "d" * (5 * 2**20)}).encode()
    with FakeForgejo() as forgejo, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
        assert server.started, server.stderr()
        server.skip_if_sanitized()
        forgejo.route("GET", "/api/v1/repos/o/r", body=body, headers={"Content-Type": "application/json"})
        session, _ = server.initialize()
        sockets, resident, statuses = [], [], []
        try:
            for wave in range(5):
                batch = [unread_call(server, session, wave * 60 + i + 1) for i in range(60)]
                sockets += batch
                statuses += [answer_status(s) for s in batch]
                time.sleep(1)
                resident.append(server.rss_kib() // 1024)
            peak = peak_kib(server.proc.pid) // 1024
        finally:
            for s in sockets:
                s.close()
        assert server.call("ping", session=session)["result"] == {}
    print(f"resident after each wave {resident} MiB, peak {peak} MiB; "
          f"{statuses.count(200)} answered, {statuses.count(503)} refused")
    assert statuses.count(200) == BOUND
    assert statuses.count(503) == 300 - BOUND
    assert peak < 500, f"resident memory reached {peak} MiB"


def test_a_client_that_sends_its_next_call_on_each_answer_never_finds_the_session_full(tmp_path):
    """64 connections of one session, each sending its next call as soon as it has read an answer, with answers
    small enough to be written at once and large enough to be written in parts: none is refused."""
    large = {**REPO, "description": "d" * (1024 * 1024)}
    with FakeForgejo() as forgejo, HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
        assert server.started, server.stderr()
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        forgejo.route("GET", "/api/v1/repos/o/large", body=large)
        session, _ = server.initialize()
        statuses, lock = [], threading.Lock()

        def client(slot):
            conn = server.connect(timeout=60)
            for n in range(20):
                arguments = {"owner": "o", "repo": "large" if (slot + n) % 4 == 0 else "r"}
                status, _, body = server.post(call_message(slot * 100 + n, "get_repo", arguments), session, conn=conn)
                with lock:
                    statuses.append((status, body[:200] if status != 200 else sse_messages(body)[0]["id"]))
            conn.close()

        clients = [threading.Thread(target=client, args=(slot,)) for slot in range(BOUND)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(120)
    refused = [s for s in statuses if s[0] != 200]
    assert len(statuses) == BOUND * 20
    assert refused == []
