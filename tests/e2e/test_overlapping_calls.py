"""Calls that wait hold nothing else up, on either transport: a session reads on whatever a call waits on,
a session with no call running never waits for the threads other sessions' calls hold, a session holds a
bounded number of unanswered calls, and a call can be cancelled."""
import json
import os
import subprocess
import threading
import time

import pytest

from call_clients import BOUND, BUSY, POOL, SHARE, STDIO_BUSY, Http, call_message, fair_share, open_session
from fake_forgejo import FakeForgejo
from harness import BIN, isolated_env, sanitized, status_kib, tool_text, write_keys
from http_harness import HttpServer, sse_messages
from machine import SLACK

OR = {"owner": "o", "repo": "r"}
REPO = {"id": 1, "name": "r"}
# A ping or call that is held up waits as long as the calls before it do: half a minute or more here, past SLACK.
PAGE_AFTER_CANCEL = 2  # seconds a page takes once a listing is to be cancelled: the cancellation is read meanwhile


def expired_login(home, forgejo, release):
    """An OAuth login past its expiry and a token endpoint that answers only when released (or after a minute)."""
    key = f"127.0.0.1:{forgejo.port}"
    write_keys(home, {"hosts": {key: {"type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
                                      "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})
    ids = os.path.join(str(home), ".config", "keltool", "client_ids")
    os.makedirs(os.path.dirname(ids), exist_ok=True)
    with open(ids, "w") as f:
        f.write(f"{key} 00000000-0000-4000-8000-000000000000\n")
    arrived = threading.Event()

    def token(req):
        arrived.set()
        release.wait(60)
        return 200, {}, {"access_token": "fresh", "refresh_token": "r2", "token_type": "bearer", "expires_in": 3600}
    forgejo.route("POST", "/login/oauth/access_token", answer=token)
    forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
    return arrived, ("get_repo", OR), ()


def silent_upload(home, forgejo, release):
    """An upload whose file is a FIFO nobody writes (or one refused at once, where such files are refused)."""
    fifo = os.path.join(str(home), "never-written")
    os.mkfifo(fifo)
    forgejo.route("POST", "/api/v1/repos/o/r/issues/1/assets", status=201, body={"id": 1, "name": "never-written"})
    arrived = threading.Event()
    threading.Timer(1, arrived.set).start()  # nothing outside shows the call waiting: give it a second
    return arrived, ("add_issue_attachment", {**OR, "index": 1, "file_path": fifo}), ("--allow-edit",)


def stalled_forgejo(home, forgejo, release):
    arrived = threading.Event()
    forgejo.route("GET", "/api/v1/repos/o/r",
                  answer=lambda req: (arrived.set(), release.wait(60), (200, {}, REPO))[2])
    return arrived, ("get_repo", OR), ()


class Stalled:
    """A route that records each request and answers only once released (or after a minute)."""

    def __init__(self):
        self.release, self.lock, self.asked = threading.Event(), threading.Lock(), []

    def __call__(self, req):
        with self.lock:
            self.asked.append(req)
        self.release.wait(60)
        return 200, {}, REPO

    def reaches(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.asked) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(self.asked) >= count


@pytest.mark.parametrize("transport", ["stdio", "http"])
@pytest.mark.parametrize("wait", [expired_login, silent_upload, stalled_forgejo])
def test_a_ping_is_answered_at_once_while_calls_wait(tmp_path, transport, wait):
    release = threading.Event()
    with FakeForgejo() as forgejo:
        arrived, (tool, arguments), flags = wait(tmp_path, forgejo, release)
        session = open_session(transport, tmp_path, forgejo, flags)
        try:
            # Two calls that overlap: the second is the one a reading thread used to run itself.
            session.start(call_message(10, tool, arguments))
            session.start(call_message(11, tool, arguments))
            assert arrived.wait(10)
            time.sleep(0.2)
            started = time.monotonic()
            answer = session.ping(12)
            elapsed = time.monotonic() - started
            assert answer == {"jsonrpc": "2.0", "id": 12, "result": {}}
            assert elapsed < SLACK, f"the ping took {elapsed:.2f} s"
        finally:
            release.set()
            session.close()


def test_a_session_below_its_fair_share_never_waits_for_the_threads_other_sessions_hold(tmp_path):
    """Three sessions hold 64 calls each on a route that does not answer. A session runs half the pool at once,
    so the first two take all of it and the third runs its fair share (the pool divided among the three) on
    threads past it; the rest wait in their own lanes. Four more sessions' quick calls are each answered at once
    all the same, and a 65th call of a full session is refused with 503."""
    stalled = Stalled()
    release, asked = stalled.release, stalled.asked

    def asked_settles_at(count):
        stalled.reaches(count, timeout=20)
        time.sleep(0.5)  # long enough for a call past the share to reach Forgejo too
        return len(asked)

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/slow", answer=stalled)
        forgejo.route("GET", "/api/v1/repos/o/fast", body={"id": 2, "name": "fast"})
        with HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
            assert server.started, server.stderr()
            heavy = [Http(tmp_path, forgejo, server=server) for _ in range(3)]
            try:
                for session, running in zip(heavy, [SHARE, POOL, POOL + fair_share(3)]):
                    for rid in range(1, BOUND + 1):
                        session.start(call_message(rid, "get_repo", {"owner": "o", "repo": "slow"}))
                    assert asked_settles_at(running) == running
                quick = [Http(tmp_path, forgejo, server=server) for _ in range(4)]
                started = time.monotonic()
                for session in quick:
                    session.start(call_message(1, "get_repo", {"owner": "o", "repo": "fast"}))
                answers = [session.answer(1, timeout=60) for session in quick]
                took = [session.ended[1] - started for session in quick]
                status, _, body = server.post(call_message(65, "get_repo", OR), heavy[0].session)
            finally:
                release.set()
            for session in heavy:
                for rid in range(1, BOUND + 1):
                    assert json.loads(tool_text(session.answer(rid, timeout=60)))["name"] == "r"
    print(f"quick calls of other sessions answered after {', '.join(f'{t:.3f}' for t in took)} s")
    assert all(json.loads(tool_text(a))["name"] == "fast" for a in answers)
    assert max(took) < SLACK, f"other sessions waited {max(took):.1f} s"
    assert (status, body.decode()) == (503, BUSY)


@pytest.mark.parametrize("heavy_sessions,held", [(2, SHARE), (10, BOUND)], ids=["pool-taken", "ten-full-sessions"])
def test_a_session_with_a_call_running_still_gets_threads_while_below_its_fair_share(tmp_path, heavy_sessions, held):
    """Other sessions hold the whole pool with calls that do not answer (two at half the pool each, or ten with
    64 calls each); a session that has one such call running too is still below its fair share, so its quick
    calls each get a thread at once."""
    stalled = Stalled()
    release, asked, asked_reaches = stalled.release, stalled.asked, stalled.reaches

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/slow", answer=stalled)
        forgejo.route("GET", "/api/v1/repos/o/fast", body={"id": 2, "name": "fast"})
        with HttpServer(tmp_path, forgejo_host=forgejo.url) as server:
            assert server.started, server.stderr()
            heavy = [Http(tmp_path, forgejo, server=server) for _ in range(heavy_sessions)]
            took = []
            try:
                for session in heavy:
                    for rid in range(1, held + 1):
                        session.start(call_message(rid, "get_repo", {"owner": "o", "repo": "slow"}))
                assert asked_reaches(POOL)
                time.sleep(0.5)  # the heavy sessions past the pool take their fair shares too
                mixed = Http(tmp_path, forgejo, server=server)
                before = len(asked)
                mixed.start(call_message(100, "get_repo", {"owner": "o", "repo": "slow"}))
                assert asked_reaches(before + 1)
                time.sleep(0.3)
                for rid in range(1, 6):
                    started = time.monotonic()
                    mixed.start(call_message(rid, "get_repo", {"owner": "o", "repo": "fast"}))
                    answer = mixed.answer(rid, timeout=30)
                    took.append(time.monotonic() - started)
                    assert json.loads(tool_text(answer))["name"] == "fast"
            finally:
                release.set()
    print(f"quick calls beside a running one answered after {', '.join(f'{t:.3f}' for t in took)} s")
    assert max(took) < SLACK, f"the quick calls waited up to {max(took):.1f} s"


def test_a_client_that_does_not_read_its_answers_holds_the_server_to_a_few_calls(tmp_path):
    """Calls with a 10 KB argument written for 20 s by a client that reads nothing: the server stops reading
    once its answers fill the pipe, its memory stays flat, and every call is answered once the client reads,
    those past the bound with the error that names it."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        proc = subprocess.Popen([BIN, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=isolated_env(tmp_path, forgejo_host=forgejo.url))
        try:
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {},
                "clientInfo": {"name": "e2e", "version": "1"}}}).encode() + b"\n")
            proc.stdin.flush()
            assert b'"result"' in proc.stdout.readline()
            is_sanitized = sanitized(proc.pid)
            proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
            written, stop = [0], threading.Event()

            def write():
                pad = "p" * 10_000
                while not stop.is_set():
                    line = json.dumps(call_message(written[0] + 1, "get_repo", {**OR, "pad": pad})) + "\n"
                    proc.stdin.write(line.encode())
                    proc.stdin.flush()
                    written[0] += 1
            writer = threading.Thread(target=write, daemon=True)
            writer.start()
            peak = 0
            until = time.monotonic() + 20
            while time.monotonic() < until:
                peak = max(peak, status_kib(proc.pid, "VmRSS"))
                time.sleep(0.25)
            held = written[0]
            stop.set()
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, b"")), daemon=True)
            reader.start()
            writer.join(30)
            proc.stdin.close()
            reader.join(60)
            status = proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert status == 0
    assert held < 500, f"the server read {held} calls while its answers went unread"
    answers = [json.loads(line) for line in lines]
    assert sorted(m["id"] for m in answers) == list(range(1, written[0] + 1))
    assert all(m.get("error") == STDIO_BUSY or json.loads(tool_text(m))["name"] == "r" for m in answers)
    if not is_sanitized:
        assert peak < 200 * 1024, f"resident memory reached {peak // 1024} MiB"


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_a_cancelled_listing_asks_for_no_further_page_and_gets_no_answer(tmp_path, transport):
    """An every-page listing whose total keeps growing would never end; cancelled, it stops at the page it
    waits for, sends no answer, and the session answers what comes next."""
    pages = []
    lock = threading.Lock()

    def page(req):
        with lock:
            pages.append(req.query)
            total = len(pages) * 2 + 10
            later = len(pages) >= 5
        time.sleep(PAGE_AFTER_CANCEL if later else 0.05)
        return 200, {"X-Total-Count": str(total)}, [{"id": len(pages) * 2}, {"id": len(pages) * 2 + 1}]

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r/issues", answer=page)
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        session = open_session(transport, tmp_path, forgejo)
        try:
            session.start(call_message(7, "list_all_issues", OR))
            deadline = time.monotonic() + 10
            while len(pages) < 5 and time.monotonic() < deadline:
                time.sleep(0.01)
            session.cancel(7)
            asked_by_then = len(pages)
            time.sleep(PAGE_AFTER_CANCEL)  # the page in flight at the cancellation, if any, has been asked for by now
            settled = len(pages)
            time.sleep(2 * PAGE_AFTER_CANCEL)
            assert len(pages) == settled, f"{len(pages) - settled} more pages after the cancellation"
            assert settled <= asked_by_then + 1
            # Unknown, finished and initialize's ids are ignored; the session goes on.
            session.cancel(999)
            session.cancel(0)
            session.cancel(1)
            session.start(call_message(8, "get_repo", OR))
            assert json.loads(tool_text(session.answer(8)))["name"] == "r"
            session.cancel(8)
            assert session.ping(9) == {"jsonrpc": "2.0", "id": 9, "result": {}}
            assert session.unanswered(7)
        finally:
            session.close()
