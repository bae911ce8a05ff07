"""Calls that find their OAuth login expired at the same time: a healthy token endpoint gets one token request
for all of them and keys.json stays whole, logins another writer adds meanwhile included; one that stalls or drips
holds them all, those still waiting for a thread too, for one token request's time limit, not one limit each after
another. Cancelling the refreshing call ends that call alone: its refresh runs to its end, and the calls waiting
for it use its tokens."""
import json
import os
import threading
import time

import pytest

from fake_forgejo import FakeForgejo, Stream
from harness import StdioClient, isolated_env, keys_path, tool_text, write_keys
from http_harness import HttpServer
from call_clients import Http, call_message, open_session
from machine import SLACK
from tool_calls import host_key

TOKEN_LIMIT = 30  # a token request's time in all
CALLS = 4
OR = {"owner": "o", "repo": "r"}
TOKENS = {"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600}
OTHER = {"type": "Application", "name": "other", "token": "kept"}
GET_REPO = {"name": "get_repo", "arguments": OR}
FAILED_SEND = "error sending request for url ({}/login/oauth/access_token)"


class Drip(Stream):
    """A body that comes one byte a second and would take `size` seconds to end."""

    def pieces(self, limit=None):
        for _ in range(self.size):
            yield b" "
            time.sleep(1)


def expired_login(home, forgejo):
    write_keys(home, {"hosts": {
        host_key(forgejo): {"type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
                            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]},
        "elsewhere.example": OTHER}})
    folder = os.path.join(str(home), ".config", "keltool")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "client_ids"), "w") as f:
        f.write(f"{host_key(forgejo)} 00000000-0000-4000-8000-000000000000\n")
    with open(keys_path(home), encoding="utf-8") as f:
        return f.read()


def token_endpoint(forgejo, answer):
    """Routes the token endpoint to `answer`; gives the list that records each token request."""
    asked = []

    def recorded(req):
        asked.append(req)
        return answer(req)

    forgejo.route("POST", "/login/oauth/access_token", answer=recorded)
    return asked


def concurrent_calls(home, forgejo):
    """CALLS get_repo calls sent at once over HTTP; gives [(seconds until answered, JSON-RPC answer)]."""
    return list(http_calls(home, forgejo, 1, CALLS).values())


def test_concurrent_refreshes_send_one_token_request_and_keep_keys_json_whole(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (time.sleep(1), (200, {}, TOKENS))[1])
        expired_login(tmp_path, forgejo)
        results = concurrent_calls(tmp_path, forgejo)
        api = forgejo.api_requests()
    for _, answer in results:
        tool_text(answer)
    assert len(asked) == 1
    assert asked[0].json()["refresh_token"] == "r1"
    assert [r.header("Authorization") for r in api] == ["token fresh"] * CALLS
    with open(keys_path(tmp_path), encoding="utf-8") as f:
        stored = json.load(f)
    login = stored["hosts"][host_key(forgejo)]
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
    assert stored["hosts"]["elsewhere.example"] == OTHER


def check_held_for_one_limit(tmp_path, answer, text):
    """CALLS calls against a token endpoint that answers with `answer`: each fails with `text` (the URL added)
    within one token request's limit, after one token request, and keys.json is left as it was."""
    release = threading.Event()
    with FakeForgejo() as forgejo:
        asked = token_endpoint(forgejo, lambda req: answer(req, release))
        before = expired_login(tmp_path, forgejo)
        try:
            results = concurrent_calls(tmp_path, forgejo)
        finally:
            release.set()
        url = forgejo.url
    assert len(asked) == 1
    for took, got in results:
        assert got["error"] == {"code": -32603, "message": f"{text} for url ({url}/login/oauth/access_token)"}
        assert TOKEN_LIMIT - 2 <= took < TOKEN_LIMIT + SLACK, results
    with open(keys_path(tmp_path), encoding="utf-8") as f:
        assert f.read() == before


def test_a_stalled_token_endpoint_holds_concurrent_calls_for_one_limit(tmp_path):
    check_held_for_one_limit(tmp_path, lambda req, release: (release.wait(120), (200, {}, TOKENS))[1],
                             "error sending request")


def test_a_dripping_token_endpoint_holds_concurrent_calls_for_one_limit(tmp_path):
    check_held_for_one_limit(tmp_path, lambda req, release: (200, {"Content-Type": "application/json"}, Drip(120)),
                             "request or response body error")


def stalled(forgejo, release):
    """A token endpoint that answers only once released, so that every token request runs into its time limit;
    gives the list that records each token request."""
    return token_endpoint(forgejo, lambda req: (release.wait(120), (200, {}, TOKENS))[1])


def session_beside(other):
    """Another HTTP session on the server of `other`, which closes it."""
    return Http(None, None, server=other.server)


def stdio_calls(home, forgejo, count):
    """`count` get_repo calls sent at once on one stdio session; gives {id: (seconds until answered, answer)}."""
    with StdioClient(isolated_env(home, forgejo_host=forgejo.url)) as client:
        started = time.monotonic()
        for rid in range(1, count + 1):
            client.send({"jsonrpc": "2.0", "id": rid, "method": "tools/call", "params": GET_REPO})
        results = {}
        while len(results) < count:
            answer = client.read(timeout=TOKEN_LIMIT + 60)
            results[answer["id"]] = (time.monotonic() - started, answer)
        client.close()
    return results


def http_calls(home, forgejo, sessions, each):
    """`each` get_repo calls in each of `sessions` HTTP sessions, all sent at once, each on its connection; gives
    {(session, id): (seconds until answered, answer)}."""
    with HttpServer(home, forgejo_host=forgejo.url) as server:
        assert server.started, server.stderr()
        ids = [server.initialize()[0] for _ in range(sessions)]
        results = {}
        started = time.monotonic()

        def one(session, rid):
            conn = server.connect(timeout=TOKEN_LIMIT + 90)
            try:
                answer = server.call("tools/call", GET_REPO, session, rid=rid, conn=conn)
            finally:
                conn.close()
            results[(session, rid)] = (time.monotonic() - started, answer)

        threads = [threading.Thread(target=one, args=(s, rid), daemon=True) for s in ids for rid in range(1, each + 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TOKEN_LIMIT + 90)
    assert len(results) == sessions * each, f"{len(results)} of {sessions * each} calls answered"
    return results


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_every_call_received_before_a_refresh_failed_fails_with_it_after_one_token_request(tmp_path, transport):
    """Calls that find the login expired together, more than the threads that run them: those still queued for a
    thread when the refresh fails fail with its failure at once, instead of each wave sending a request of its own."""
    release = threading.Event()
    with FakeForgejo() as forgejo:
        asked = stalled(forgejo, release)
        expired_login(tmp_path, forgejo)
        try:
            results = stdio_calls(tmp_path, forgejo, 64) if transport == "stdio" else http_calls(tmp_path, forgejo, 4, 50)
        finally:
            release.set()
        failure = FAILED_SEND.format(forgejo.url)
        api = forgejo.api_requests()
    took = sorted(t for t, _ in results.values())
    print(f"{len(took)} calls over {transport}: first ended at {took[0]:.1f} s, last at {took[-1]:.1f} s")
    assert len(asked) == 1
    assert api == []
    assert all(answer["error"] == {"code": -32603, "message": failure} for _, answer in results.values())
    assert TOKEN_LIMIT - 2 <= took[0] and took[-1] < TOKEN_LIMIT + SLACK + 2, took


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_cancelling_the_refreshing_call_leaves_its_refresh_to_the_calls_that_wait(tmp_path, transport):
    """Call 1 sends the token request; calls 2 and 3 (over HTTP in another session) wait for it; call 1 is cancelled
    at 1.5 s. Its token request runs on, and the waiting calls succeed with its tokens, sending none of their own."""
    answer_after = 4
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (time.sleep(answer_after), (200, {}, TOKENS))[1])
        expired_login(tmp_path, forgejo)
        first = open_session(transport, tmp_path, forgejo)
        others = first if transport == "stdio" else session_beside(first)
        try:
            started = time.monotonic()
            first.start(call_message(1, "get_repo", OR))
            deadline = time.monotonic() + 10
            while not asked and time.monotonic() < deadline:
                time.sleep(0.01)
            others.start(call_message(2, "get_repo", OR))
            others.start(call_message(3, "get_repo", OR))
            time.sleep(max(0.0, started + 1.5 - time.monotonic()))
            first.cancel(1)
            answers = [others.answer(rid, timeout=answer_after + 20) for rid in (2, 3)]
            took = time.monotonic() - started
            assert first.ping(9) == {"jsonrpc": "2.0", "id": 9, "result": {}}
            assert first.unanswered(1)
        finally:
            first.close()
        api = forgejo.api_requests()
    print(f"calls 2 and 3 answered {took:.1f} s after call 1 was sent")
    for answer in answers:
        assert json.loads(tool_text(answer))["id"] == 1
    assert len(asked) == 1
    assert [r.header("Authorization") for r in api] == ["token fresh"] * 2
    assert took < answer_after + SLACK


def test_a_call_waiting_for_another_calls_refresh_stops_at_once_when_cancelled(tmp_path):
    """Call 1 waits on a stalled token endpoint; call 2, in another session, waits for its turn and is cancelled:
    its stream ends within a fraction of a second, not when the turn ends."""
    release = threading.Event()
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = stalled(forgejo, release)
        expired_login(tmp_path, forgejo)
        first = open_session("http", tmp_path, forgejo)
        second = session_beside(first)
        try:
            first.start(call_message(1, "get_repo", OR))
            deadline = time.monotonic() + 10
            while not asked and time.monotonic() < deadline:
                time.sleep(0.01)
            second.start(call_message(2, "get_repo", OR))
            time.sleep(0.5)
            cancelled = time.monotonic()
            second.cancel(2)
            assert second.answer(2, timeout=TOKEN_LIMIT + 10) is None
            stopped_after = time.monotonic() - cancelled
            print(f"the cancelled call's stream ended {stopped_after:.2f} s after its cancellation")
            assert stopped_after < SLACK, f"the cancelled call waited {stopped_after:.1f} s"
            release.set()
            assert json.loads(tool_text(first.answer(1, timeout=20)))["id"] == 1
        finally:
            release.set()
            first.close()
    assert len(asked) == 1


def test_a_login_another_writer_adds_during_a_refresh_is_kept(tmp_path):
    """A writer that does not take the lock (the companion tool) adds a login while the token request is under way;
    the refresh writes its new tokens into the file as it is then, so that login stays."""
    added = {"type": "Application", "name": "added", "token": "added-token"}
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})

        def answer(req):
            with open(keys_path(tmp_path), encoding="utf-8") as f:
                store = json.load(f)
            store["hosts"]["added.example"] = added
            write_keys(tmp_path, store)
            time.sleep(1)
            return 200, {}, TOKENS

        asked = token_endpoint(forgejo, answer)
        expired_login(tmp_path, forgejo)
        client = StdioClient(isolated_env(tmp_path, forgejo_host=forgejo.url))
        with client:
            assert json.loads(tool_text(client.call_tool("get_repo", OR)))["id"] == 1
            client.close()
    assert len(asked) == 1
    with open(keys_path(tmp_path), encoding="utf-8") as f:
        stored = json.load(f)
    login = stored["hosts"][host_key(forgejo)]
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
    assert stored["hosts"]["added.example"] == added
    assert stored["hosts"]["elsewhere.example"] == OTHER
