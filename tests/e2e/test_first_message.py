"""What a client sends before initialize, as clients that probe for a newer protocol revision do first: the
stdio session answers it and reads on, and a later initialize opens the session on the same process. Over
HTTP a request without a session keeps its plain-text 4xx, the sign such a client falls back on."""
import json

import pytest

from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env
from http_harness import HttpServer

DISCOVER = {"jsonrpc": "2.0", "id": 1, "method": "server/discover", "params": {"_meta": {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientInfo": {"name": "probe", "version": "1"}}}}
GET_REPO = {"name": "get_repo", "arguments": {"owner": "o", "repo": "r"}}
INITIALIZE_FIRST = {"code": -32600, "message": "the session is not initialized: send initialize first"}
IGNORED = "ignored a message before initialize"


def request(rid, method, params=None):
    message = {"jsonrpc": "2.0", "id": rid, "method": method}
    if params is not None:
        message["params"] = params
    return message


def notification(method, params=None):
    return {k: v for k, v in {"jsonrpc": "2.0", "method": method, "params": params}.items() if v is not None}


def answer(rid, **outcome):
    return {"jsonrpc": "2.0", "id": rid, **outcome}


# Lines sent before initialize, what each is answered (None: nothing), and how many are ignored.
CASES = {
    "server/discover": ([DISCOVER], [answer(1, error={"code": -32601, "message": "server/discover"})], 0),
    "probe given up": ([DISCOVER, notification("notifications/cancelled", {"requestId": 1, "reason": "timeout"})],
                       [answer(1, error={"code": -32601, "message": "server/discover"}), None], 1),
    "ping": ([request("p", "ping")], [answer("p", result={})], 0),
    "a default with a result": ([request(2, "prompts/list", {})], [answer(2, result={"prompts": []})], 0),
    "initialized too early": ([notification("notifications/initialized")], [None], 1),
    "initialize as a notification": ([notification("initialize", {"protocolVersion": "2099-01-01"})], [None], 1),
    "a response": ([{"jsonrpc": "2.0", "id": 5, "result": {}}], [None], 1),
    "tools/list": ([request(3, "tools/list", {})], [answer(3, error=INITIALIZE_FIRST)], 0),
    "tools/call": ([request(4, "tools/call", GET_REPO)], [answer(4, error=INITIALIZE_FIRST)], 0),
    "not JSON": (["{not json"], [answer(None, error={"code": -32700, "message": "Parse error"})], 0),
    "not a message": (['{"jsonrpc":"2.0","id":[1],"method":"ping"}'],
                      [answer(None, error={"code": -32600, "message": "Invalid Request"})], 0),
}


@pytest.mark.parametrize("lines,answers,ignored", CASES.values(), ids=CASES.keys())
def test_a_first_message_is_answered_and_initialize_then_opens_the_session(tmp_path, lines, answers, ignored):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 7, "name": "r", "full_name": "o/r"})
        env = isolated_env(tmp_path, {"SPDLOG_LEVEL": "debug"}, forgejo_host=forgejo.url)
        with StdioClient(env, initialize=False) as c:
            for line, expected in zip(lines, answers):
                c.send_line(line if isinstance(line, str) else json.dumps(line))
                if expected is not None:
                    assert c.read() == expected
            # The first initialize still chooses the version: nothing before it counted as one.
            c.send(request("init", "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                    "clientInfo": {"name": "e2e", "version": "1"}}))
            init = c.read()
            assert init["id"] == "init", "nothing before initialize was answered but the above"
            assert init["result"]["protocolVersion"] == "2025-06-18"
            c.notify("notifications/initialized")
            assert len(c.request("tools/list", {})["result"]["tools"]) == 158
            repo = c.request("tools/call", GET_REPO)
            assert json.loads(repo["result"]["content"][0]["text"])["full_name"] == "o/r"
            status, err = c.close()
        assert [r.path for r in forgejo.requests] == ["/api/v1/repos/o/r"]
    assert status == 0, err
    log = err.splitlines()
    opened = next(i for i, line in enumerate(log) if "client initialized" in line)
    # With no keys.json, every read of it says so.
    assert not any("keys file not found" in line for line in log[:opened]), "keys.json was read before initialize"
    assert any("keys file not found" in line for line in log[opened:])
    assert sum(IGNORED in line for line in log) == ignored


def test_http_keeps_its_plain_refusal_of_a_probe_without_a_session(tmp_path):
    with HttpServer(tmp_path) as server:
        assert server.started, server.stderr()
        for extra in ({}, {"MCP-Protocol-Version": "2026-07-28"}):
            status, headers, body = server.post(DISCOVER, extra=extra)
            assert 400 <= status < 500, (extra, status, body)
            assert headers["content-type"].startswith("text/plain") and not body.startswith(b"{"), (extra, body)
        session, result = server.initialize()
        assert result["serverInfo"]["name"] == "tarnwick"
        assert len(server.call("tools/list", {}, session=session)["result"]["tools"]) == 158
