"""One MCP session over standard input and output."""
import json
import re
import time

import pytest

from harness import DEEP_CASES, StdioClient, isolated_env, nested, peak_kib, ping_nested, run, sanitized

INSTRUCTIONS_START = "Forgejo operations for the host set by FORGEJO_HOST. Credentials are read from the kel CLI's keys.json. Read tools: whoami, get_repo,"
INSTRUCTIONS_END = "On the HTTP transport the bearer token gates access, so granting write tiers widens the blast radius of a leaked token."


@pytest.fixture
def env(tmp_path):
    return isolated_env(tmp_path, forgejo_host="http://127.0.0.1:9")


def test_initialize_answers_identity_and_session_ends_cleanly(env):
    with StdioClient(env, initialize=False) as c:
        r = c.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                     "clientInfo": {"name": "t", "version": "1"}})
        assert r["jsonrpc"] == "2.0" and r["id"] == 1
        res = r["result"]
        assert res["protocolVersion"] == "2025-06-18"
        assert res["capabilities"] == {"tools": {}}
        assert res["serverInfo"] == {"name": "tarnwick", "version": "0.2.0"}
        text = res["instructions"]
        assert text.startswith(INSTRUCTIONS_START) and text.endswith(INSTRUCTIONS_END)
        assert "\n" not in text
        assert len(re.findall(r"(?<=[.])( )(?=[A-Z])", text)) >= 10
        c.notify("notifications/initialized")
        assert c.request("ping") == {"jsonrpc": "2.0", "id": 2, "result": {}}
        status, err = c.close()
    assert status == 0, err
    assert "client initialized" in err


@pytest.mark.parametrize("requested,answered", [
    ("2024-11-05", "2024-11-05"),
    ("2025-03-26", "2025-03-26"),
    ("2025-06-18", "2025-06-18"),
    ("2025-11-25", "2025-11-25"),
    ("2099-01-01", "2025-11-25"),
    ("2020-01-01", "2025-11-25"),   # older than anything we speak: answer with what we speak
    ("garbage", "2025-11-25"),
])
def test_protocol_version_rule(env, requested, answered):
    with StdioClient(env, protocol=requested) as c:
        assert c.init_result["protocolVersion"] == answered
        again = c.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                         "clientInfo": {"name": "t", "version": "1"}})
        assert again["result"]["protocolVersion"] == "2025-11-25"
        c.close()


@pytest.mark.parametrize("method,expected", [
    ("completion/complete", {"result": {"completion": {"values": []}}}),
    ("prompts/list", {"result": {"prompts": []}}),
    ("resources/list", {"result": {"resources": []}}),
    ("resources/templates/list", {"result": {"resourceTemplates": []}}),
    ("logging/setLevel", {"error": {"code": -32601, "message": "logging/setLevel"}}),
    ("prompts/get", {"error": {"code": -32601, "message": "prompts/get"}}),
    ("resources/read", {"error": {"code": -32601, "message": "resources/read"}}),
    ("resources/subscribe", {"error": {"code": -32601, "message": "resources/subscribe"}}),
    ("resources/unsubscribe", {"error": {"code": -32601, "message": "resources/unsubscribe"}}),
    ("tasks/get", {"error": {"code": -32601, "message": "tasks/get"}}),
    ("tasks/list", {"error": {"code": -32601, "message": "tasks/list"}}),
    ("tasks/result", {"error": {"code": -32601, "message": "tasks/result"}}),
    ("tasks/cancel", {"error": {"code": -32601, "message": "tasks/cancel"}}),
    ("no/such/method", {"error": {"code": -32601, "message": "no/such/method"}}),
])
def test_framework_defaults(env, method, expected):
    with StdioClient(env) as c:
        r = c.request(method, {})
        r.pop("jsonrpc"), r.pop("id")
        assert r == expected
        c.close()


def test_garbage_after_initialization_gets_parse_error_and_session_goes_on(env):
    with StdioClient(env) as c:
        c.send_line("{not json")
        assert c.read() == {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
        c.send_line('{"jsonrpc":"2.0","id":"s","method":"ping"}')
        assert c.read() == {"jsonrpc": "2.0", "id": "s", "result": {}}
        c.send_line("\xff\xfe")
        assert c.read()["error"]["code"] == -32700
        c.send_line("[1, 2]")
        assert c.read()["error"]["code"] == -32600
        c.send_line("")  # blank lines are skipped
        assert c.request("ping")["result"] == {}
        status, _ = c.close()
    assert status == 0


def test_nesting_past_the_bound_is_a_parse_error_and_session_goes_on(env):
    with StdioClient(env) as c:
        c.send_line(ping_nested(128))
        assert c.read() == {"jsonrpc": "2.0", "id": 7, "result": {}}
        for depth, closed in DEEP_CASES:
            c.send_line(ping_nested(depth, closed))
            assert c.read() == {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
        # Under a key the record ignores, in a tool call.
        c.send_line('{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"get_repo","arguments":'
                    '{"owner":"o","repo":"r","extra":%s}}}' % nested(100_000))
        assert c.read()["error"]["code"] == -32700
        assert c.request("ping")["result"] == {}
        status, _ = c.close()
    assert status == 0


def test_a_long_line_is_scanned_once(env):
    # 120 MiB, under the message limit, that arrive in small pieces: searching the line from its start on every
    # read took minutes.
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    stdin = (json.dumps(init) + "\n" + '{"jsonrpc":"2.0","method":"notifications/initialized"}\n').encode()
    stdin += b"x" * (120 * 1024 * 1024) + b"\n" + b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n'
    started = time.monotonic()
    status, out, err = run(["serve"], env, stdin=stdin, timeout=120)
    assert time.monotonic() - started < 40
    assert status == 0, err
    assert [json.loads(line).get("error", {}).get("code") for line in out.splitlines()[1:]] == [-32700, None]


def test_a_line_over_the_message_limit_is_skipped_answered_and_the_session_reads_on(env):
    # A well-formed ping of 129 MiB, written a MiB at a time: refused for its size, and none of it is kept.
    with StdioClient(env) as c:
        c.proc.stdin.write(b'{"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":"')
        piece = b"x" * (1024 * 1024)
        for _ in range(129):
            c.proc.stdin.write(piece)
        c.proc.stdin.write(b'"}}\n')
        c.proc.stdin.flush()
        assert c.read(timeout=60) == {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32600, "message": "message too large: the limit is 128 MiB (134217728 bytes)"}}
        assert c.request("ping") == {"jsonrpc": "2.0", "id": 2, "result": {}}
        peak = peak_kib(c.proc.pid)
        under_sanitizer = sanitized(c.proc.pid)
        status, _ = c.close()
    assert status == 0
    if not under_sanitizer:
        assert peak < 192 * 1024, f"peak {peak // 1024} MiB: the line was copied or kept"


@pytest.mark.parametrize("depth,closed", DEEP_CASES)
def test_deep_initialize_is_a_parse_error_without_a_crash(env, depth, closed):
    line = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
            '"capabilities":{},"clientInfo":{"name":"t","version":"1"},"x":%s}}\n' % nested(depth, closed))
    status, out, err = run(["serve"], env, stdin=line.encode())
    assert status == 1, err
    assert json.loads(out) == {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
    assert "Error: connection closed: initialize request" in err.splitlines()


def test_notifications_get_no_answer(env):
    with StdioClient(env) as c:
        c.notify("notifications/cancelled", {"requestId": 99})
        c.notify("notifications/progress", {"progressToken": 1, "progress": 1})
        assert c.request("ping")["id"] == 1 + 1  # the next line out answers the ping
        c.close()


@pytest.mark.parametrize("stdin,answers", [
    (b"", []),
    (b"\n", []),
    (b"not json\n", [{"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}]),
    (b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n', [{"jsonrpc": "2.0", "id": 1, "result": {}}]),
    (b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n', []),
])
def test_input_closed_before_initialize_exits_1(env, stdin, answers):
    status, out, err = run(["serve"], env, stdin=stdin)
    assert status == 1, err
    assert [json.loads(line) for line in out.splitlines()] == answers
    assert "Error: connection closed: initialize request" in err.splitlines()


def test_input_closed_after_initialization_exits_0_without_reading_further(env):
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    stdin = (json.dumps(init) + "\n" + '{"jsonrpc":"2.0","method":"notifications/initialized"}\n').encode()
    status, out, err = run(["serve"], env, stdin=stdin)
    assert status == 0, err
    lines = out.splitlines()
    assert len(lines) == 1 and json.loads(lines[0])["result"]["serverInfo"]["name"] == "tarnwick"


def test_tools_list_has_only_built_tools_sorted(env):
    with StdioClient(env) as c:
        tools = c.request("tools/list", {})["result"]["tools"]
        names = [t["name"] for t in tools]
        assert names == sorted(names)
        for t in tools:
            assert set(t) == {"name", "description", "inputSchema"}
        c.close()


def test_unknown_tool(env):
    with StdioClient(env) as c:
        r = c.call_tool("no_such_tool", {})
        assert r["error"] == {"code": -32602, "message": "tool not found"}
        c.close()


def test_input_is_read_while_calls_wait_and_pipelined_lines_are_all_answered(tmp_path):
    """Calls that wait on Forgejo hold no one up: a ping sent after them is answered first, lines that
    arrive in one write are each answered, and every waiting call answers once Forgejo does."""
    import threading
    from fake_forgejo import FakeForgejo
    release = threading.Event()
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/slow",
                      answer=lambda req: (release.wait(30), (200, {}, {"id": 1, "name": "slow"}))[1])
        forgejo.route("GET", "/api/v1/repos/o/fast", body={"id": 2, "name": "fast"})
        try:
            with StdioClient(isolated_env(tmp_path, forgejo_host=forgejo.url)) as c:
                calls = [{"jsonrpc": "2.0", "id": 10 + i, "method": "tools/call",
                          "params": {"name": "get_repo", "arguments": {"owner": "o", "repo": "slow"}}}
                         for i in range(3)]
                lines = [json.dumps(m) for m in calls]
                lines.append(json.dumps({"jsonrpc": "2.0", "id": 20, "method": "tools/call",
                                         "params": {"name": "get_repo", "arguments": {"owner": "o", "repo": "fast"}}}))
                lines.append(json.dumps({"jsonrpc": "2.0", "id": 21, "method": "ping"}))
                c.send_line("\n".join(lines))  # one write: five messages
                first = [c.read(timeout=10) for _ in range(2)]
                assert sorted(m["id"] for m in first) == [20, 21]
                assert all("result" in m for m in first)
                release.set()
                rest = [c.read(timeout=10) for _ in range(3)]
                assert sorted(m["id"] for m in rest) == [10, 11, 12]
                assert all(json.loads(m["result"]["content"][0]["text"])["name"] == "slow" for m in rest)
                status, err = c.close()
        finally:
            release.set()
    assert status == 0, err


def test_input_that_arrives_while_a_call_waits_is_answered_at_once(tmp_path):
    """A call made after another runs on the thread that read it; a ping sent while it waits on Forgejo
    is still answered before Forgejo answers the call."""
    import threading
    from fake_forgejo import FakeForgejo
    arrived, release = threading.Event(), threading.Event()
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/slow",
                      answer=lambda req: (arrived.set(), release.wait(30), (200, {}, {"id": 1, "name": "slow"}))[2])
        forgejo.route("GET", "/api/v1/repos/o/fast", body={"id": 2, "name": "fast"})
        try:
            with StdioClient(isolated_env(tmp_path, forgejo_host=forgejo.url)) as c:
                assert "result" in c.call_tool("get_repo", {"owner": "o", "repo": "fast"})
                c.send({"jsonrpc": "2.0", "id": 30, "method": "tools/call",
                        "params": {"name": "get_repo", "arguments": {"owner": "o", "repo": "slow"}}})
                assert arrived.wait(10)
                c.send({"jsonrpc": "2.0", "id": 31, "method": "ping"})
                assert c.read(timeout=10) == {"jsonrpc": "2.0", "id": 31, "result": {}}
                release.set()
                slow = c.read(timeout=10)
                assert slow["id"] == 30
                assert json.loads(slow["result"]["content"][0]["text"])["name"] == "slow"
                status, err = c.close()
        finally:
            release.set()
    assert status == 0, err
