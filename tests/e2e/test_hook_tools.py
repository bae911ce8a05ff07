"""Repository webhooks end to end: the checked type, the parsed target URL, the delivery settings, the masked
authorization header, test deliveries and deletion."""
import json

import pytest

from harness import tool_text
from tool_calls import (NOT_STRUCTURED, call, client, compact, error_of, failed_request_test, forgejo,  # noqa: F401
                        is_broken_keys, refusal_test, tier_test, wire_test, with_broken_keys)

OR = {"owner": "o", "repo": "r"}
HOOK = {"id": 5, "type": "gitea", "active": True}
CREATE_HOOK_OPTION = ["active", "authorization_header", "branch_filter", "config", "events", "type"]
EDIT_HOOK_OPTION = ["active", "authorization_header", "branch_filter", "config", "events"]
TYPES = "forgejo|dingtalk|discord|gitea|gogs|msteams|slack|telegram|feishu|wechatwork|packagist"
HOOKS = "/api/v1/repos/o/r/hooks"


def config(url, content_type="json"):
    return {"content_type": content_type, "url": url}


# (tool, arguments, answer (status, body), the request: method, raw path, query, compact body or None,
#  expected text or None)
WIRE = [
    ("list_hooks", OR, (200, []), ("GET", HOOKS, "", None), "[]"),
    ("get_hook", {**OR, "id": 5}, (200, HOOK), ("GET", HOOKS + "/5", "", None), None),
    ("create_hook", {**OR, "type": "gitea", "url": "https://ci.example/hook"}, (201, HOOK),
     ("POST", HOOKS, "", compact(CREATE_HOOK_OPTION, type="gitea", config=config("https://ci.example/hook"))), None),
    # the serialization of the parsed URL goes out: scheme and host lowered, default port dropped, path "/"
    ("create_hook", {**OR, "type": "slack", "url": "HTTPS://CI.Example:443", "content_type": "form",
                     "events": ["push", "pull_request"], "active": False, "branch_filter": "main"}, (201, HOOK),
     ("POST", HOOKS, "",
      compact(CREATE_HOOK_OPTION, type="slack", config=config("https://ci.example/", "form"),
              events=["push", "pull_request"], active=False, branch_filter="main")), None),
    ("create_hook", {**OR, "type": "packagist", "url": "mailto:Ops@Example.org", "content_type": "",
                     "events": []}, (201, HOOK),
     ("POST", HOOKS, "",
      compact(CREATE_HOOK_OPTION, type="packagist", config=config("mailto:Ops@Example.org", ""), events=[])), None),
    ("create_hook", {**OR, "type": "forgejo", "url": "http://h:8080/a/../b?x=1 2"}, (201, HOOK),
     ("POST", HOOKS, "", compact(CREATE_HOOK_OPTION, type="forgejo", config=config("http://h:8080/b?x=1%202"))),
     None),
    ("create_hook", {**OR, "type": "gogs", "url": "https://Bücher.example/ä?q=ü"}, (201, HOOK),
     ("POST", HOOKS, "",
      compact(CREATE_HOOK_OPTION, type="gogs", config=config("https://xn--bcher-kva.example/%C3%A4?q=%C3%BC"))),
     None),
    ("edit_hook", {**OR, "id": 5}, (200, HOOK), ("PATCH", HOOKS + "/5", "", compact(EDIT_HOOK_OPTION)), None),
    # without `url` the content type has no effect
    ("edit_hook", {**OR, "id": 5, "content_type": "form", "active": True}, (200, HOOK),
     ("PATCH", HOOKS + "/5", "", compact(EDIT_HOOK_OPTION, active=True)), None),
    # the edit sends the URL as written, unparsed
    ("edit_hook", {**OR, "id": -5, "url": "HTTPS://X", "events": ["push"], "branch_filter": ""}, (200, HOOK),
     ("PATCH", HOOKS + "/-5", "", compact(EDIT_HOOK_OPTION, config=config("HTTPS://X"), events=["push"],
                                          branch_filter="")), None),
    ("edit_hook", {**OR, "id": 5, "url": "", "content_type": "form"}, (200, HOOK),
     ("PATCH", HOOKS + "/5", "", compact(EDIT_HOOK_OPTION, config=config("", "form"))), None),
    ("test_hook", {**OR, "id": 5}, (204, None), ("POST", HOOKS + "/5/tests", "", None),
     '{\n  "id": 5,\n  "tested": true\n}'),
    ("test_hook", {**OR, "id": -5, "ref": "feature/x"}, (204, None),
     ("POST", HOOKS + "/-5/tests", "ref=feature%2Fx", None), '{\n  "id": -5,\n  "tested": true\n}'),
    ("delete_hook", {**OR, "id": -5}, (204, None), ("DELETE", HOOKS + "/-5", "", None),
     '{\n  "deleted": true,\n  "id": -5\n}'),
]


test_request_on_the_wire = wire_test(WIRE)

# The four tools that answer with webhooks: each one's call and the request Forgejo answers.
HOOK_ANSWERS = pytest.mark.parametrize("tool,args,method,path,status", [
    ("list_hooks", OR, "GET", HOOKS, 200),
    ("get_hook", {**OR, "id": 5}, "GET", HOOKS + "/5", 200),
    ("create_hook", {**OR, "type": "gitea", "url": "https://x/"}, "POST", HOOKS, 201),
    ("edit_hook", {**OR, "id": 5}, "PATCH", HOOKS + "/5", 200),
], ids=["list", "get", "create", "edit"])


@HOOK_ANSWERS
def test_authorization_header_is_masked(forgejo, client, tool, args, method, path, status):
    secret = "Bearer hook-credential-6ae1"
    hooks = [{**HOOK, "authorization_header": secret}, {**HOOK, "id": 6, "authorization_header": ""},
             {**HOOK, "id": 7}]
    body = hooks if tool == "list_hooks" else hooks[0]
    response, _ = call(forgejo, client, tool, args, method, path, status, body)
    out = tool_text(response)
    assert secret not in out
    rendered = json.loads(out)
    if tool == "list_hooks":
        assert [h["authorization_header"] for h in rendered] == ["********", "", None]
    else:
        assert rendered["authorization_header"] == "********"


# A key written twice in a free-form object (config, metadata) keeps its last value in its sorted place, at
# every depth; a declared field written twice still fails the answer.
@HOOK_ANSWERS
def test_a_key_written_twice_in_config_or_metadata_keeps_its_last_value(forgejo, client, tool, args, method, path,
                                                                       status):
    hook = (b'{"id": 5, "metadata": {"a": 1, "a": 2, "n": {"k": 1, "k": {"z": 1, "y": 2}}},'
            b' "config": {"b": "1", "a": "2", "a": "3"}, "authorization_header": "x"}')
    twice = hook.replace(b'"x"}', b'"x", "authorization_header": "y"}')
    headers = {"Content-Type": "application/json"}
    wrap = (lambda body: b"[" + body + b"]") if tool == "list_hooks" else (lambda body: body)

    response, _ = call(forgejo, client, tool, args, method, path, status, wrap(hook), headers=headers)
    shown = json.loads(tool_text(response))
    shown = shown[0] if tool == "list_hooks" else shown
    assert list(shown["config"].items()) == [("a", "3"), ("b", "1")]
    assert list(shown["metadata"].items()) == [("a", 2), ("n", {"k": {"y": 2, "z": 1}})]
    assert list(shown["metadata"]["n"]["k"]) == ["y", "z"]
    assert shown["authorization_header"] == "********"

    response, _ = call(forgejo, client, tool, args, method, path, status, wrap(twice), headers=headers)
    assert error_of(response) == (-32603, NOT_STRUCTURED)


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("list_hooks", OR, "GET", HOOKS, 404, {"message": "no repo"}, "not found: no repo"),
    ("get_hook", {**OR, "id": 5}, "GET", HOOKS + "/5", 404, {}, "not found"),
    ("create_hook", {**OR, "type": "gitea", "url": "https://x/"}, "POST", HOOKS, 200, HOOK,
     "unexpected status code 200 OK"),
    ("create_hook", {**OR, "type": "gitea", "url": "https://x/"}, "POST", HOOKS, 422, {"message": "m"},
     "unexpected status code 422 Unprocessable Entity"),
    ("edit_hook", {**OR, "id": 5}, "PATCH", HOOKS + "/5", 404, {"message": "gone"}, "not found: gone"),
    ("test_hook", {**OR, "id": 5}, "POST", HOOKS + "/5/tests", 200, {}, "unexpected status code 200 OK"),
    ("delete_hook", {**OR, "id": 5}, "DELETE", HOOKS + "/5", 200, {}, "unexpected status code 200 OK"),
]


test_failed_request_texts = failed_request_test(FAILURES)


def unknown(word):
    return f"unknown webhook type `{word}`; expected {TYPES}"


# Refusals of the tool itself and of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("create_hook", {**OR, "type": "Slack", "url": "https://x/"}, -32600, unknown("Slack")),
    ("create_hook", {**OR, "type": "slack ", "url": "https://x/"}, -32600, unknown("slack ")),
    ("create_hook", {**OR, "type": "", "url": "https://x/"}, -32600, unknown("")),
    ("create_hook", {**OR, "type": "GITEA", "url": "::"}, -32600, unknown("GITEA")),  # the type is checked first
    ("create_hook", {**OR, "type": "gitea", "url": "ci.example/hook"}, -32600,
     "invalid webhook url: relative URL without a base"),
    ("create_hook", {**OR, "type": "gitea", "url": ""}, -32600, "invalid webhook url: relative URL without a base"),
    ("create_hook", {**OR, "type": "gitea", "url": "https://"}, -32600, "invalid webhook url: empty host"),
    ("create_hook", {**OR, "type": "gitea", "url": "https://h:99999/"}, -32600,
     "invalid webhook url: invalid port number"),
    ("create_hook", {**OR, "type": "gitea", "url": "http://[::1/"}, -32600,
     "invalid webhook url: invalid IPv6 address"),
    ("create_hook", {**OR, "type": "gitea", "url": "http://a b/"}, -32600,
     "invalid webhook url: invalid domain character"),
    ("create_hook", {**OR, "type": "gitea", "url": "http://1.2.3.300/"}, -32600,
     "invalid webhook url: invalid IPv4 address"),
    ("create_hook", {**OR, "type": "gitea", "url": "http://xn--a.com/"}, -32600,
     "invalid webhook url: invalid international domain name"),
    ("create_hook", {**OR, "type": "gitea", "url": "https://x/", "events": "push"}, -32602,
     'failed to deserialize parameters: invalid type: string "push", expected a sequence'),
    ("create_hook", {**OR, "url": "https://x/"}, -32602, "failed to deserialize parameters: missing field `type`"),
    ("get_hook", OR, -32602, "failed to deserialize parameters: missing field `id`"),
    ("test_hook", {**OR, "id": 5.0}, -32602,
     "failed to deserialize parameters: invalid type: floating point `5.0`, expected i64"),
    ("delete_hook", {"owner": ".", "repo": "r", "id": 1}, -32600,
     'invalid `owner`: "." cannot be used as a path segment'),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


def test_every_type_word_passes_as_written(forgejo, client):
    forgejo.route("POST", HOOKS, status=201, body=HOOK)
    for word in TYPES.split("|"):
        forgejo.clear()
        tool_text(client.call_tool("create_hook", {**OR, "type": word, "url": "https://x/"}))
        assert forgejo.requests[0].json()["type"] == word


def test_refused_type_or_url_reads_no_credentials(tmp_path):
    bad_type, bad_url, broken = with_broken_keys(tmp_path, [
        ("create_hook", {**OR, "type": "git", "url": "https://x/"}),
        ("create_hook", {**OR, "type": "gitea", "url": "x"}),
        ("create_hook", {**OR, "type": "gitea", "url": "https://x/"})])
    assert bad_type == (-32600, unknown("git"))
    assert bad_url == (-32600, "invalid webhook url: relative URL without a base")
    assert is_broken_keys(broken)


EDIT_TOOLS = [("create_hook", {**OR, "type": "Nope", "url": "::"}), ("edit_hook", {**OR, "id": 1}),
              ("test_hook", {**OR, "id": 1})]
DELETE_TOOLS = [("delete_hook", {**OR, "id": 1})]

test_tier_refusal_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS)
