"""Calls that find their OAuth login expired at the same time: a healthy token endpoint gets one token request
for all of them and keys.json stays whole; one that stalls or drips holds them all for one token request's
time limit, not one limit each after another."""
import json
import os
import threading
import time

from fake_forgejo import FakeForgejo, Stream
from harness import keys_path, tool_text, write_keys
from http_harness import HttpServer
from tool_calls import host_key

TOKEN_LIMIT = 30  # a token request's time in all
MARGIN = 8        # start-up of the calls and a loaded machine
CALLS = 4
OR = {"owner": "o", "repo": "r"}
TOKENS = {"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600}
OTHER = {"type": "Application", "name": "other", "token": "kept"}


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
    with HttpServer(home, forgejo_host=forgejo.url) as server:
        assert server.started, server.stderr()
        session, _ = server.initialize()
        results = [None] * CALLS
        clients = [server.connect(timeout=TOKEN_LIMIT + 60) for _ in range(CALLS)]
        started = time.monotonic()

        def one(i):
            answer = server.call("tools/call", {"name": "get_repo", "arguments": OR}, session, rid=i + 1,
                                 conn=clients[i])
            results[i] = (time.monotonic() - started, answer)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(CALLS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TOKEN_LIMIT + 60)
        for c in clients:
            c.close()
    assert all(results), results
    return results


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
        assert TOKEN_LIMIT - 2 <= took < TOKEN_LIMIT + MARGIN, results
    with open(keys_path(tmp_path), encoding="utf-8") as f:
        assert f.read() == before


def test_a_stalled_token_endpoint_holds_concurrent_calls_for_one_limit(tmp_path):
    check_held_for_one_limit(tmp_path, lambda req, release: (release.wait(120), (200, {}, TOKENS))[1],
                             "error sending request")


def test_a_dripping_token_endpoint_holds_concurrent_calls_for_one_limit(tmp_path):
    check_held_for_one_limit(tmp_path, lambda req, release: (200, {"Content-Type": "application/json"}, Drip(120)),
                             "request or response body error")
