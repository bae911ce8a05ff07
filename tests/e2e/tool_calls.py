"""Helpers for black-box tool tests against the fake Forgejo: a served session, bodies, error parts, and the tests
every tool module runs over its own tables (wire, failures, refusals, tier gate, schemas, every-page listings)."""
import json
import os

import pytest

from fake_forgejo import FakeForgejo
from harness import SOURCE_DIR, StdioClient, isolated_env, tool_text, write_keys

TOKEN = "e2e-application-token"
EDIT_REFUSAL = ("this tool performs a write operation; restart serve with --allow-edit "
                "(or --allow-global-write, or set MCP_ALLOW_EDIT=1)")
DELETE_REFUSAL = ("this tool performs a destructive operation; restart serve with --allow-delete "
                  "(or --allow-global-write, or set MCP_ALLOW_DELETE=1)")
KEYS_NOTICE = "keys file not found, creating"
NOT_STRUCTURED = "the response from forgejo was not properly structured"
BROKEN_KEYS = "EOF while parsing a value"
ALL_TIERS = ("--allow-edit", "--allow-delete")


def host_key(forgejo):
    return f"127.0.0.1:{forgejo.port}"


def serve(home, forgejo, flags=ALL_TIERS, keys=True, extra_env=None):
    """`tarnwick serve` with the given flags against `forgejo`; with `keys`, an Application login for it."""
    env = isolated_env(home, forgejo_host=forgejo.url, extra=extra_env)
    if keys:
        write_keys(home, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": TOKEN}}})
    return StdioClient(env, args=("serve", *flags))


def error_of(response):
    """(code, message) of a JSON-RPC error response."""
    assert "error" in response, response
    return response["error"]["code"], response["error"]["message"]


def compact(keys, **values):
    """A request body as the server writes it: every key in order, unset ones null, no blanks."""
    unknown = set(values) - set(keys)
    assert not unknown, unknown
    return json.dumps({k: values.get(k) for k in keys}, separators=(",", ":"), ensure_ascii=False)


def fixture_text(name):
    with open(os.path.join(SOURCE_DIR, "tests", "fixtures", "forgejo", name), encoding="utf-8") as f:
        return f.read()


def fixture(name):
    return json.loads(fixture_text(name))


# One fake and one fully granted session for a whole test module (its home from conftest); tests clear the record
# as they need.
@pytest.fixture(scope="module")
def forgejo():
    with FakeForgejo() as fake:
        yield fake


@pytest.fixture(scope="module")
def client(forgejo, home):
    with serve(home, forgejo) as c:
        yield c
        c.close()


def call(forgejo, client, tool, args, method, path, status=200, body=None, headers=None):
    """Scripts one answer, clears the record, calls the tool; returns (response, requests sent)."""
    forgejo.route(method, path, status=status, body=body, headers=headers)
    forgejo.clear()
    response = client.call_tool(tool, args)
    return response, forgejo.requests


def check_wire(forgejo, client, tool, args, answer, wire, text):
    """One wire row: Forgejo's `answer` (status, body[, headers]), the one request `wire` (method, raw path, query,
    compact body or None) sent with the login, and the answer `text` (None: a rendered record of the answer's kind)."""
    method, path, query, body = wire
    status, answer_body, *answer_headers = answer
    response, sent = call(forgejo, client, tool, args, method, path, status, answer_body, *answer_headers)
    out = tool_text(response)
    assert [(r.method, r.path, r.query) for r in sent] == [(method, path, query)]
    req = sent[0]
    assert req.header("Authorization") == "token " + TOKEN
    assert req.header("User-Agent", "").startswith("kel-client/0.8.1 (")
    if body is None:
        assert req.body == b""
    else:
        assert req.compact_body() == body
        assert req.header("Content-Type") == "application/json"
    if text is not None:
        assert out == text
    elif isinstance(answer_body, (dict, list)):
        assert isinstance(json.loads(out), type(answer_body))  # its form is the rendering tests' concern
    else:
        json.loads(out)


def wire_test(cases, headers_for=None):
    """A test of (tool, arguments, answer, wire, text) rows, each checked by `check_wire`; `headers_for(tool)`, when
    given, adds the answer's headers."""
    @pytest.mark.parametrize("tool,args,answer,wire,text", cases, ids=[f"{c[0]}-{i}" for i, c in enumerate(cases)])
    def test(forgejo, client, tool, args, answer, wire, text):
        if headers_for:
            answer = (*answer, headers_for(tool))
        check_wire(forgejo, client, tool, args, answer, wire, text)
    return test


def failed_request_test(cases):
    """A test of (tool, arguments, method, raw path, status, body, expected message) rows: one request, one error."""
    @pytest.mark.parametrize("tool,args,method,path,status,body,message", cases,
                             ids=[f"{c[0]}-{c[4]}-{i}" for i, c in enumerate(cases)])
    def test(forgejo, client, tool, args, method, path, status, body, message):
        response, sent = call(forgejo, client, tool, args, method, path, status, body)
        assert error_of(response) == (-32603, message)
        assert len(sent) == 1
    return test


def refusal_test(cases):
    """A test of (tool, arguments, code, message) rows refused before anything reaches Forgejo."""
    @pytest.mark.parametrize("tool,args,code,message", cases, ids=[f"{c[0]}-{i}" for i, c in enumerate(cases)])
    def test(forgejo, client, tool, args, code, message):
        forgejo.clear()
        assert error_of(client.call_tool(tool, args)) == (code, message)
        assert forgejo.requests == []
    return test


def tier_test(edit_tools, delete_tools, undecodable=None):
    """A test that each missing grant refuses its tools (tool, arguments) before credentials are read or anything is
    sent, after argument decoding: `undecodable` (tool, arguments) must fail to decode; by default every refused tool
    called without arguments."""
    destructive = {tool for tool, _ in delete_tools}

    @pytest.mark.parametrize("flags,refused,message", [
        ((), edit_tools + delete_tools, None),
        (("--allow-delete",), edit_tools, EDIT_REFUSAL),
        (("--allow-edit",), delete_tools, DELETE_REFUSAL),
    ], ids=["no-tier", "delete-only", "edit-only"])
    def test(tmp_path, flags, refused, message):
        with FakeForgejo() as forgejo, serve(tmp_path, forgejo, flags=flags, keys=False) as c:
            answers = {tool: error_of(c.call_tool(tool, args)) for tool, args in refused}
            undecoded = [error_of(c.call_tool(*one)) for one in
                         ([undecodable] if undecodable else [(tool, {}) for tool, _ in refused])]
            status, stderr = c.close()
            sent = forgejo.requests
        for tool, _ in refused:
            expected = message or (DELETE_REFUSAL if tool in destructive else EDIT_REFUSAL)
            assert answers[tool] == (-32600, expected), tool
        assert all(code == -32602 for code, _ in undecoded), undecoded
        assert sent == []
        assert KEYS_NOTICE not in stderr
        assert status == 0
    return test


def schema_test(schemas, edit_tools, delete_tools):
    """A test of each tool's listed schema, tool -> (required arguments in order, optional arguments), and that the
    tier word in its description matches the gate."""
    def test(client):
        listed = {t["name"]: t for t in client.request("tools/list")["result"]["tools"]}
        edit = {tool for tool, _ in edit_tools}
        destructive = {tool for tool, _ in delete_tools}
        for name, (required, optional) in schemas.items():
            tool = listed[name]
            schema = tool["inputSchema"]
            assert schema.get("required", []) == required, name
            assert sorted(schema.get("properties", {})) == sorted(required + optional), name
            assert all(schema["properties"][o]["default"] is None and "null" in schema["properties"][o]["type"]
                       for o in optional), name
            assert ("EDIT tier." in tool["description"]) == (name in edit), name
            assert ("DELETE tier." in tool["description"]) == (name in destructive), name
    return test


def with_broken_keys(home, calls):
    """(code, message) of each (tool, arguments) call on a server whose credential store is an empty file; none may
    send anything."""
    write_keys(home, "")
    with FakeForgejo() as forgejo, serve(home, forgejo, keys=False) as c:
        answers = [error_of(c.call_tool(tool, args)) for tool, args in calls]
        c.close()
        assert forgejo.requests == []
    return answers


def ack(**keys):
    """The acknowledgement a tool writes for a call without an answer body: its keys sorted, pretty printed."""
    return pretty(dict(sorted(keys.items())))


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def sorted_keys(value):
    """A free-form value as it is rendered: the keys of every object in it sorted."""
    return json.loads(json.dumps(value, sort_keys=True))


def record(fields, sent, **rendered):
    """Every field in order: as Forgejo sent it unless `rendered` says otherwise, null when absent."""
    assert not set(rendered) - set(fields)
    return {f: rendered[f] if f in rendered else (sent or {}).get(f) for f in fields}


def answer(forgejo, client, tool, args, method, path, body, status=200, headers=None):
    forgejo.route(method, path, status=status, body=body, headers=headers)
    return tool_text(client.call_tool(tool, args))


def is_broken_keys(answer):
    code, message = answer
    return code == -32603 and message.startswith(BROKEN_KEYS)


def route_pages(forgejo, path, pages, total):
    """Answers `path` with pages[0] when asked without a page and pages[n - 1] for page=n, each with the count."""
    by_query = {("" if i == 0 else f"page={i + 1}"): items for i, items in enumerate(pages)}
    forgejo.route("GET", path, answer=lambda req: (200, {"X-Total-Count": total}, by_query[req.query]))


def listed(client, tool, args, key):
    return [item[key] for item in json.loads(tool_text(client.call_tool(tool, args)))]


def check_pages_in_order(forgejo, client, tool, args, path, key="id", kind=int):
    """An every-page listing asks page after page up to the count and keeps their order and repeats."""
    route_pages(forgejo, path, [[{key: kind(1)}, {key: kind(2)}], [{key: kind(3)}, {key: kind(1)}], [{key: kind(5)}]],
                "5")
    forgejo.clear()
    assert listed(client, tool, args, key) == [kind(n) for n in (1, 2, 3, 1, 5)]
    assert [r.query for r in forgejo.requests] == ["", "page=2", "page=3"]


def check_page_ends_and_faults(forgejo, client, tool, args, path, key="id", kind=int):
    """An every-page listing ends at an empty page, answers an empty list, and gives no partial list when a page
    lacks its count or a later page fails."""
    route_pages(forgejo, path, [[{key: kind(7)}], []], "9")
    forgejo.clear()
    assert listed(client, tool, args, key) == [kind(7)]
    assert [r.query for r in forgejo.requests] == ["", "page=2"]

    forgejo.route("GET", path, body=[], headers={"X-Total-Count": "0"})
    assert tool_text(client.call_tool(tool, args)) == "[]"

    forgejo.route("GET", path, body=[{key: kind(1)}])
    forgejo.clear()
    assert error_of(client.call_tool(tool, args)) == (-32603, NOT_STRUCTURED)
    assert len(forgejo.requests) == 1
    forgejo.route("GET", path, answer=lambda req: (200, {} if req.query else {"X-Total-Count": "2"}, [{key: kind(1)}]))
    assert error_of(client.call_tool(tool, args)) == (-32603, NOT_STRUCTURED)

    forgejo.route("GET", path, answer=lambda req: ((500, {}, {"message": "later"}) if req.query
                                                   else (200, {"X-Total-Count": "3"}, [{key: kind(1)}])))
    forgejo.clear()
    assert error_of(client.call_tool(tool, args)) == (-32603, "unexpected status code 500 Internal Server Error")
    assert [r.query for r in forgejo.requests] == ["", "page=2"]
