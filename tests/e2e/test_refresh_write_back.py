"""New tokens, once the token endpoint has answered, reach keys.json whatever becomes of the call: a call cancelled
while its token request is under way ends at once without an answer, its refresh still writes the tokens, serving
ends only after that write, and the next call sends no token request; a keys.json that another writer leaves broken
during the request is written from the copy read before it, with a warning that names the file."""
import json
import time

import pytest

from call_clients import Stdio, call_message, open_session
from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, keys_path, tool_text
from test_refresh_waits import OR, TOKENS, expired_login, token_endpoint
from tool_calls import host_key

ANSWER_AFTER = 2  # seconds the token endpoint takes


def stored_login(home, forgejo):
    with open(keys_path(home), encoding="utf-8") as f:
        return json.load(f)["hosts"][host_key(forgejo)]


def after_a_cancelled_refresh(home, transport, then):
    """Cancels call 1 of a session once its token request (answered after ANSWER_AFTER seconds) has reached the
    endpoint, checking that the call ended without an answer before the endpoint answered and that the session reads
    on; then runs `then(session, home, forgejo)`. Checks that one token request was sent and its tokens are in
    keys.json; gives what `then` gave and the API requests."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (time.sleep(ANSWER_AFTER), (200, {}, TOKENS))[1])
        expired_login(home, forgejo)
        session = open_session(transport, home, forgejo)
        try:
            session.start(call_message(1, "get_repo", OR))
            deadline = time.monotonic() + 10
            while not asked and time.monotonic() < deadline:
                time.sleep(0.01)
            assert asked, "no token request"
            session.cancel(1)
            assert session.ping(9) == {"jsonrpc": "2.0", "id": 9, "result": {}}
            assert session.unanswered(1)
            assert not [r for r in forgejo.requests if r.path == "/login/oauth/access_token"], "waited for the answer"
            outcome = then(session, home, forgejo)
        finally:
            session.close()
        api = forgejo.api_requests()
    assert len(asked) == 1
    login = stored_login(home, forgejo)
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
    return outcome, api


def next_call(session, home, forgejo):
    """Call 2, once keys.json holds the new tokens."""
    deadline = time.monotonic() + ANSWER_AFTER + 10
    while stored_login(home, forgejo)["token"] != "fresh" and time.monotonic() < deadline:
        time.sleep(0.05)
    session.start(call_message(2, "get_repo", OR))
    return json.loads(tool_text(session.answer(2)))


def end_serving(session, home, forgejo):
    """End of input over stdio, SIGINT over HTTP; gives the exit status."""
    if isinstance(session, Stdio):
        return session.client.close(timeout=ANSWER_AFTER + 20)[0]
    return session.server.signal(timeout=ANSWER_AFTER + 20)[0]


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_a_cancelled_refresh_writes_its_tokens_and_the_next_call_uses_them(tmp_path, transport):
    repo, api = after_a_cancelled_refresh(tmp_path, transport, next_call)
    assert repo["id"] == 1
    assert [r.header("Authorization") for r in api] == ["token fresh"]


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_serving_ends_after_a_cancelled_refresh_wrote_its_tokens(tmp_path, transport):
    """Ended right after the cancellation, the process exits with status 0 once the tokens are in keys.json."""
    status, _ = after_a_cancelled_refresh(tmp_path, transport, end_serving)
    assert status == 0


def test_keys_json_broken_during_the_token_request_is_written_from_the_copy_read_before(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        def answer(req):
            with open(keys_path(tmp_path), encoding="utf-8") as f:
                text = f.read()
            with open(keys_path(tmp_path), "w", encoding="utf-8") as f:
                f.write(text[:text.index('"r1"') + 2])  # another writer half-way through the file
            return 200, {}, TOKENS

        asked = token_endpoint(forgejo, answer)
        before = json.loads(expired_login(tmp_path, forgejo))
        with StdioClient(isolated_env(tmp_path, forgejo_host=forgejo.url)) as client:
            assert json.loads(tool_text(client.call_tool("get_repo", OR)))["id"] == 1
            assert json.loads(tool_text(client.call_tool("get_repo", OR)))["id"] == 1
            _, stderr = client.close()
        api = forgejo.api_requests()
    assert len(asked) == 1
    assert [r.header("Authorization") for r in api] == ["token fresh"] * 2
    with open(keys_path(tmp_path), encoding="utf-8") as f:
        stored = json.load(f)
    login = stored["hosts"][host_key(forgejo)]
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
    assert stored["hosts"]["elsewhere.example"] == before["hosts"]["elsewhere.example"]
    warnings = [line for line in stderr.splitlines() if "could not be read again" in line]
    assert len(warnings) == 1, stderr
    assert "WARN" in warnings[0] and json.dumps(keys_path(tmp_path)) in warnings[0]
    assert "EOF while parsing a string" in warnings[0]
