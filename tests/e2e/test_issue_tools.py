"""The issue, comment, label, template and attachment tools end to end: what goes on the wire, what comes back."""
import json
import os

import pytest

from fake_forgejo import FakeForgejo
from harness import tool_text
from tool_calls import (DELETE_REFUSAL, EDIT_REFUSAL, KEYS_NOTICE, NOT_STRUCTURED, TOKEN, call, client,  # noqa: F401
                        compact, error_of, forgejo, serve, wire_test)

OR = {"owner": "o", "repo": "r"}
ISSUE = {"id": 1, "number": 7, "title": "t"}
COMMENT = {"id": 9, "body": "b"}

CREATE_ISSUE_OPTION = ["assignee", "assignees", "body", "closed", "due_date", "labels", "milestone", "ref", "title"]
EDIT_ISSUE_OPTION = ["assignee", "assignees", "body", "due_date", "milestone", "ref", "state", "title",
                     "unset_due_date", "updated_at"]


def temp_dir(home):
    return os.path.join(str(home), "tmp")


def query_of(req):
    return dict(p.split("=", 1) for p in req.query.split("&")) if req.query else {}


# (tool, arguments, answer, the request: method, raw path, query, compact body or None, expected text or None)
WIRE = [
    ("list_issues", OR, (200, [], None), ("GET", "/api/v1/repos/o/r/issues", "state=open", None), "[]"),
    ("list_issues", {**OR, "state": "closed"}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues", "state=closed", None), "[]"),
    ("list_issues", {**OR, "state": "all"}, (200, [ISSUE], None),
     ("GET", "/api/v1/repos/o/r/issues", "state=all", None), None),
    ("list_issues", {**OR, "state": "CLOSED"}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues", "state=open", None), "[]"),
    ("list_issues", {**OR, "state": " all"}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues", "state=open", None), "[]"),
    ("list_issues", {**OR, "state": ""}, (200, [], None), ("GET", "/api/v1/repos/o/r/issues", "state=open", None),
     "[]"),
    ("list_issues", {**OR, "state": "weird", "labels": "bug,ui", "milestones": "v1,3", "assignee": "me"},
     (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues", "state=open&labels=bug%2Cui&milestones=v1%2C3&assigned_by=me", None), "[]"),
    ("list_issues", {**OR, "labels": "", "assignee": "", "page": 3, "limit": 9}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues", "state=open&labels=&assigned_by=", None), "[]"),
    ("list_all_issues", {**OR, "milestones": "m 1"}, (200, [], {"X-Total-Count": "0"}),
     ("GET", "/api/v1/repos/o/r/issues", "state=open&milestones=m+1", None), "[]"),
    ("get_issue", {**OR, "index": 7}, (200, ISSUE, None), ("GET", "/api/v1/repos/o/r/issues/7", "", None), None),
    ("get_issue", {**OR, "index": -3}, (200, ISSUE, None), ("GET", "/api/v1/repos/o/r/issues/-3", "", None), None),
    ("create_issue", {**OR, "title": "t"}, (201, ISSUE, None),
     ("POST", "/api/v1/repos/o/r/issues", "", compact(CREATE_ISSUE_OPTION, title="t")), None),
    ("create_issue", {**OR, "title": "ü", "body": "", "assignees": ["a", "a"], "milestone": 0, "labels": None},
     (201, ISSUE, None),
     ("POST", "/api/v1/repos/o/r/issues", "",
      compact(CREATE_ISSUE_OPTION, title="ü", body="", assignees=["a", "a"], milestone=0)), None),
    ("edit_issue", {**OR, "index": 3}, (201, ISSUE, None),
     ("PATCH", "/api/v1/repos/o/r/issues/3", "", compact(EDIT_ISSUE_OPTION)), None),
    ("edit_issue", {**OR, "index": 3, "title": "n", "body": "", "state": "CLOSED", "assignees": [], "milestone": 0},
     (201, ISSUE, None),
     ("PATCH", "/api/v1/repos/o/r/issues/3", "",
      compact(EDIT_ISSUE_OPTION, title="n", body="", state="CLOSED", assignees=[], milestone=0)), None),
    ("list_issue_comments", {**OR, "index": 2}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues/2/comments", "", None), "[]"),
    ("list_issue_comments", {**OR, "index": 2, "since": "2024-05-01T10:00:00.500+02:00",
                             "before": "2024-05-01t10:00:00z"}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues/2/comments",
      "since=2024-05-01T10%3A00%3A00.5%2B02%3A00&before=2024-05-01T10%3A00%3A00Z", None), "[]"),
    ("list_issue_comments", {**OR, "index": 2, "before": "2024-01-02T03:04:05.120000-00:00", "since": None},
     (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues/2/comments", "before=2024-01-02T03%3A04%3A05.12Z", None), "[]"),
    ("list_issue_comments", {**OR, "index": 2, "since": "2030-01-01T00:00:00Z", "before": "2020-01-01T00:00:00+00:00"},
     (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues/2/comments", "since=2030-01-01T00%3A00%3A00Z&before=2020-01-01T00%3A00%3A00Z",
      None), "[]"),
    ("list_issue_comments", {**OR, "index": 2, "since": "2024-05-01T10:00:00.123456789123Z",
                             "before": "1990-12-31T18:59:60-05:00"}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues/2/comments",
      "since=2024-05-01T10%3A00%3A00.123456789Z&before=1990-12-31T18%3A59%3A59.999999999-05%3A00", None), "[]"),
    ("create_issue_comment", {**OR, "index": 4, "body": ""}, (201, COMMENT, None),
     ("POST", "/api/v1/repos/o/r/issues/4/comments", "", '{"body":"","updated_at":null}'), None),
    ("edit_issue_comment", {**OR, "id": 9, "body": "x", "index": 4}, (200, COMMENT, None),
     ("PATCH", "/api/v1/repos/o/r/issues/comments/9", "", '{"body":"x","updated_at":null}'), None),
    ("edit_issue_comment", {**OR, "id": 9, "body": "x"}, (204, None, None),
     ("PATCH", "/api/v1/repos/o/r/issues/comments/9", "", '{"body":"x","updated_at":null}'), "null"),
    ("get_issue_templates", OR, (200, [], None), ("GET", "/api/v1/repos/o/r/issue_templates", "", None), "[]"),
    ("get_issue_config", {"owner": "a b", "repo": "r"}, (200, {"blank_issues_enabled": True}, None),
     ("GET", "/api/v1/repos/a%20b/r/issue_config", "", None),
     '{\n  "blank_issues_enabled": true,\n  "contact_links": null\n}'),
    ("list_issue_attachments", {**OR, "index": 5}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/issues/5/assets", "", None), "[]"),
    ("delete_issue_attachment", {**OR, "index": 3, "asset_id": 9}, (204, None, None),
     ("DELETE", "/api/v1/repos/o/r/issues/3/assets/9", "", None),
     '{\n  "asset_id": 9,\n  "deleted": true,\n  "index": 3\n}'),
]


test_request_on_the_wire = wire_test(WIRE)


def test_every_issue_page_carries_the_filters(forgejo, client):
    def answer(req):
        page = query_of(req).get("page")
        return 200, {"X-Total-Count": "3"}, {None: [{"number": 1}, {"number": 2}], "2": [{"number": 3}]}[page]

    forgejo.route("GET", "/api/v1/repos/o/many/issues", answer=answer)
    forgejo.clear()
    out = json.loads(tool_text(client.call_tool("list_all_issues", {"owner": "o", "repo": "many", "state": "all",
                                                                    "labels": "x"})))
    assert [i["number"] for i in out] == [1, 2, 3]
    assert [r.query for r in forgejo.requests] == ["state=all&labels=x", "state=all&labels=x&page=2"]
    forgejo.clear()
    out = json.loads(tool_text(client.call_tool("list_issues", {"owner": "o", "repo": "many"})))
    assert [i["number"] for i in out] == [1, 2]
    assert [r.query for r in forgejo.requests] == ["state=open"]


def test_a_failed_later_issue_page_returns_nothing(forgejo, client):
    def answer(req):
        if query_of(req).get("page") == "2":
            return 500, {}, {"message": "boom"}
        return 200, {"X-Total-Count": "4"}, [{"number": 1}]

    forgejo.route("GET", "/api/v1/repos/o/half/issues", answer=answer)
    assert error_of(client.call_tool("list_all_issues", {"owner": "o", "repo": "half"})) == (
        -32603, "unexpected status code 500 Internal Server Error")
    forgejo.route("GET", "/api/v1/repos/o/nocount/issues", body=[{"number": 1}])
    assert error_of(client.call_tool("list_all_issues", {"owner": "o", "repo": "nocount"})) == (-32603, NOT_STRUCTURED)


def label_pages(pages):
    """An every-page labels answer: `pages` maps the page query value (None for the first) to its labels."""
    total = str(sum(len(p) for p in pages.values()))

    def answer(req):
        return 200, {"X-Total-Count": total}, pages.get(query_of(req).get("page"), [])
    return answer


def test_create_issue_resolves_labels_over_every_page(forgejo, client):
    forgejo.route("GET", "/api/v1/repos/o/lab/labels", answer=label_pages({
        None: [{"id": 1, "name": "bug"}, {"id": 2, "name": "dup"}],
        "2": [{"id": 3, "name": "late"}, {"id": 4, "name": "dup"}, {"name": "no-id"}]}))
    forgejo.route("POST", "/api/v1/repos/o/lab/issues", status=201, body=ISSUE)
    forgejo.clear()
    tool_text(client.call_tool("create_issue", {"owner": "o", "repo": "lab", "title": "t",
                                                "labels": ["late", "bug", "Bug", "nope", "no-id", "bug", "dup"]}))
    sent = forgejo.requests
    assert [(r.method, r.query) for r in sent] == [("GET", ""), ("GET", "page=2"), ("POST", "")]
    assert sent[2].compact_body() == compact(CREATE_ISSUE_OPTION, title="t", labels=[3, 1, 4])

    forgejo.clear()
    tool_text(client.call_tool("create_issue", {"owner": "o", "repo": "lab", "title": "t", "labels": []}))
    sent = forgejo.requests
    assert [r.method for r in sent] == ["GET", "GET", "POST"]
    assert sent[2].compact_body() == compact(CREATE_ISSUE_OPTION, title="t", labels=[])


def test_create_issue_label_lookup_failure_creates_nothing(forgejo, client):
    forgejo.route("GET", "/api/v1/repos/o/gone/labels", status=404, body={"message": "no repo"})
    forgejo.clear()
    assert error_of(client.call_tool("create_issue", {"owner": "o", "repo": "gone", "title": "t",
                                                      "labels": ["bug"]})) == (-32603, "not found: no repo")
    assert [r.method for r in forgejo.requests] == ["GET"]


def test_set_issue_labels_adds_by_name_then_removes_each(forgejo, client):
    forgejo.route("GET", "/api/v1/repos/acme/r/labels", answer=label_pages({
        None: [{"id": 1, "name": "bug"}, {"id": 2, "name": "urgent"}], "2": [{"id": 3, "name": "late"}]}))
    forgejo.route("GET", "/api/v1/orgs/acme/labels", answer=label_pages({
        None: [{"id": 10, "name": "bug"}, {"name": None}, {"id": 11, "name": "org-only"}]}))
    forgejo.route("POST", "/api/v1/repos/acme/r/issues/4/labels", body=[])
    forgejo.route("DELETE", "/api/v1/repos/acme/r/issues/4/labels/a%2Fb", status=204)
    forgejo.route("DELETE", "/api/v1/repos/acme/r/issues/4/labels/late", status=204)
    forgejo.clear()
    out = tool_text(client.call_tool("set_issue_labels", {
        "owner": "acme", "repo": "r", "index": 4,
        "add": ["bug", "org-only", "late", "Urgent", "nope", "nope", " bug", "bug"], "rm": ["a/b", "late"]}))
    assert json.loads(out) == {"unknown_labels": ["Urgent", "nope", "nope", " bug"]}
    assert out == '{\n  "unknown_labels": [\n    "Urgent",\n    "nope",\n    "nope",\n    " bug"\n  ]\n}'
    sent = forgejo.requests
    assert [(r.method, r.path, r.query) for r in sent] == [
        ("GET", "/api/v1/repos/acme/r/labels", ""), ("GET", "/api/v1/repos/acme/r/labels", "page=2"),
        ("GET", "/api/v1/orgs/acme/labels", ""),
        ("POST", "/api/v1/repos/acme/r/issues/4/labels", ""),
        ("DELETE", "/api/v1/repos/acme/r/issues/4/labels/a%2Fb", ""),
        ("DELETE", "/api/v1/repos/acme/r/issues/4/labels/late", "")]
    assert sent[3].compact_body() == '{"labels":[1,11,3,1],"updated_at":null}'
    assert sent[4].compact_body() == '{"updated_at":null}'


def test_set_issue_labels_without_organization_and_without_names(forgejo, client):
    forgejo.route("GET", "/api/v1/repos/user/r/labels", answer=label_pages({None: [{"id": 5, "name": "bug"}]}))
    forgejo.route("GET", "/api/v1/orgs/user/labels", status=404, body={"message": "not an org"})
    forgejo.route("POST", "/api/v1/repos/user/r/issues/1/labels", body=[])
    forgejo.clear()
    out = tool_text(client.call_tool("set_issue_labels", {"owner": "user", "repo": "r", "index": 1, "add": ["bug"]}))
    assert out == '{\n  "unknown_labels": []\n}'
    assert forgejo.requests[-1].compact_body() == '{"labels":[5],"updated_at":null}'

    forgejo.clear()
    tool_text(client.call_tool("set_issue_labels", {"owner": "user", "repo": "r", "index": 1}))
    sent = forgejo.requests
    assert [r.method for r in sent] == ["GET", "GET", "POST"]
    assert sent[2].compact_body() == '{"labels":[],"updated_at":null}'


def test_set_issue_labels_failures(forgejo, client):
    # a matched label without an id: nothing is written
    forgejo.route("GET", "/api/v1/repos/o/noid/labels", answer=label_pages({None: [{"name": "bug"}]}))
    forgejo.route("GET", "/api/v1/orgs/o/labels", answer=label_pages({}))
    forgejo.clear()
    assert error_of(client.call_tool("set_issue_labels", {"owner": "o", "repo": "noid", "index": 1,
                                                          "add": ["bug"]})) == (-32603, "label does not have id")
    assert [r.method for r in forgejo.requests] == ["GET", "GET"]

    # a refused removal ends the call after what was already sent
    forgejo.route("GET", "/api/v1/repos/o/rm/labels", answer=label_pages({}))
    forgejo.route("POST", "/api/v1/repos/o/rm/issues/2/labels", body=[])
    forgejo.route("DELETE", "/api/v1/repos/o/rm/issues/2/labels/a", status=204)
    forgejo.route("DELETE", "/api/v1/repos/o/rm/issues/2/labels/b", status=403, body={"message": "no"})
    forgejo.clear()
    assert error_of(client.call_tool("set_issue_labels", {"owner": "o", "repo": "rm", "index": 2, "add": ["x"],
                                                          "rm": ["a", "b", "c"]})) == (-32603, "access denied: no")
    assert [(r.method, r.path.rsplit("/", 1)[-1]) for r in forgejo.requests] == [
        ("GET", "labels"), ("GET", "labels"), ("POST", "labels"), ("DELETE", "a"), ("DELETE", "b")]

    # the repository's labels cannot be read: nothing else is asked
    forgejo.route("GET", "/api/v1/repos/o/none/labels", status=404, body={})
    forgejo.clear()
    assert error_of(client.call_tool("set_issue_labels", {"owner": "o", "repo": "none", "index": 2})) == (
        -32603, "not found")
    assert len(forgejo.requests) == 1


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("get_issue", {**OR, "index": 404}, "GET", "/api/v1/repos/o/r/issues/404", 404, {}, "not found"),
    ("get_issue", {**OR, "index": 1}, "GET", "/api/v1/repos/o/r/issues/1", 200, {"number": "one"}, NOT_STRUCTURED),
    ("list_issues", OR, "GET", "/api/v1/repos/o/r/issues", 422, {"message": "bad"}, "validation failed: bad"),
    ("create_issue", {**OR, "title": "t"}, "POST", "/api/v1/repos/o/r/issues", 423, {"message": "archived"},
     "repo archived: archived"),
    ("create_issue", {**OR, "title": "t"}, "POST", "/api/v1/repos/o/r/issues", 200, ISSUE,
     "unexpected status code 200 OK"),
    ("edit_issue", {**OR, "index": 1}, "PATCH", "/api/v1/repos/o/r/issues/1", 200, ISSUE,
     "unexpected status code 200 OK"),
    ("edit_issue", {**OR, "index": 1}, "PATCH", "/api/v1/repos/o/r/issues/1", 412, {"message": "m"}, "api error: m"),
    ("list_issue_comments", {**OR, "index": 1}, "GET", "/api/v1/repos/o/r/issues/1/comments", 500, {"message": "x"},
     "api error: x"),
    ("create_issue_comment", {**OR, "index": 1, "body": ""}, "POST", "/api/v1/repos/o/r/issues/1/comments", 200,
     COMMENT, "unexpected status code 200 OK"),
    ("create_issue_comment", {**OR, "index": 1, "body": ""}, "POST", "/api/v1/repos/o/r/issues/1/comments", 422,
     {"message": "empty"}, "unexpected status code 422 Unprocessable Entity"),
    ("edit_issue_comment", {**OR, "id": 1, "body": "b"}, "PATCH", "/api/v1/repos/o/r/issues/comments/1", 201,
     COMMENT, "unexpected status code 201 Created"),
    ("get_issue_templates", OR, "GET", "/api/v1/repos/o/r/issue_templates", 404, {"message": "m"}, "not found: m"),
    ("get_issue_config", OR, "GET", "/api/v1/repos/o/r/issue_config", 200, [], NOT_STRUCTURED),
    ("list_issue_attachments", {**OR, "index": 1}, "GET", "/api/v1/repos/o/r/issues/1/assets", 404, {"message": "m"},
     "api error: m"),
    ("delete_issue_attachment", {**OR, "index": 1, "asset_id": 2}, "DELETE", "/api/v1/repos/o/r/issues/1/assets/2",
     200, {}, "unexpected status code 200 OK"),
    ("delete_issue_attachment", {**OR, "index": 1, "asset_id": 2}, "DELETE", "/api/v1/repos/o/r/issues/1/assets/2",
     423, {"message": "archived"}, "repo archived: archived"),
]


@pytest.mark.parametrize("tool,args,method,path,status,body,message", FAILURES,
                         ids=[f"{c[0]}-{c[4]}-{i}" for i, c in enumerate(FAILURES)])
def test_failed_request_texts(forgejo, client, tool, args, method, path, status, body, message):
    response, sent = call(forgejo, client, tool, args, method, path, status, body)
    assert error_of(response) == (-32603, message)
    assert len(sent) == 1


TIMESTAMP_FAULT = "invalid RFC 3339 timestamp: "

# Refusals of the tools themselves and of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("get_issue", {**OR, "index": "7"}, -32602, 'failed to deserialize parameters: invalid type: string "7", '
                                                'expected i64'),
    ("get_issue", {**OR, "index": 1.5}, -32602, None),
    ("create_issue", OR, -32602, "failed to deserialize parameters: missing field `title`"),
    ("edit_issue", {**OR, "index": 1, "milestone": "1"}, -32602, None),
    ("set_issue_labels", {**OR, "index": 1, "add": None}, -32602, None),
    ("set_issue_labels", {**OR, "index": 1, "rm": [".."]}, -32600,
     'invalid `rm`: ".." cannot be used as a path segment'),
    ("list_issue_comments", {**OR, "index": 1, "since": ""}, -32600, TIMESTAMP_FAULT),
    ("list_issue_comments", {**OR, "index": 1, "before": "2024-01-01"}, -32600, TIMESTAMP_FAULT),
    ("list_issue_comments", {**OR, "index": 1, "since": "2024-01-01T00:00:00Zjunk"}, -32600,
     TIMESTAMP_FAULT + "unexpected trailing characters; the end of input was expected"),
    ("edit_issue_comment", {**OR, "body": "b"}, -32602, "failed to deserialize parameters: missing field `id`"),
]


@pytest.mark.parametrize("tool,args,code,message", REFUSALS, ids=[f"{c[0]}-{i}" for i, c in enumerate(REFUSALS)])
def test_refusals_send_nothing(forgejo, client, tool, args, code, message):
    forgejo.clear()
    got_code, got = error_of(client.call_tool(tool, args))
    assert got_code == code
    if message is not None:
        assert got.startswith(message) if message == TIMESTAMP_FAULT else got == message
        assert len(got) > len(TIMESTAMP_FAULT) or message != TIMESTAMP_FAULT
    assert forgejo.requests == []


def test_both_timestamps_bad_reports_since(forgejo, client):
    args = {**OR, "index": 1}
    since_only = error_of(client.call_tool("list_issue_comments", {**args, "since": "2024-13-01T00:00:00Z"}))
    before_only = error_of(client.call_tool("list_issue_comments", {**args, "before": "x"}))
    both = error_of(client.call_tool("list_issue_comments", {**args, "since": "2024-13-01T00:00:00Z",
                                                             "before": "x"}))
    assert both == since_only != before_only


# --- templates ---

CANDIDATES = [f"{stem}.{ext}" for stem in (
    ".forgejo/pull_request_template", ".forgejo/PULL_REQUEST_TEMPLATE", ".gitea/pull_request_template",
    ".gitea/PULL_REQUEST_TEMPLATE", ".github/pull_request_template", ".github/PULL_REQUEST_TEMPLATE",
    "docs/pull_request_template", "docs/PULL_REQUEST_TEMPLATE") for ext in ("md", "yml", "yaml")]


def raw_path(repo, file):
    return f"/api/v1/repos/o/{repo}/raw/" + file.replace("/", "%2F")


def template_call(forgejo, client, repo, files):
    """`files` maps candidate paths to (status, body); everything else answers Forgejo's 404."""
    for file, (status, body) in files.items():
        forgejo.route("GET", raw_path(repo, file), status=status, body=body)
    forgejo.clear()
    return client.call_tool("get_pull_request_template", {"owner": "o", "repo": repo}), forgejo.requests


@pytest.mark.parametrize("repo,files,found,text", [
    ("t1", {".forgejo/pull_request_template.md": (200, b"# PR\n"), ".github/pull_request_template.md": (200, b"x")},
     ".forgejo/pull_request_template.md", '{\n  "is_yaml": false,\n  "template": "# PR\\n"\n}'),
    ("t2", {"docs/PULL_REQUEST_TEMPLATE.yaml": (200, "name: ü".encode())}, "docs/PULL_REQUEST_TEMPLATE.yaml",
     '{\n  "is_yaml": true,\n  "template": "name: ü"\n}'),
    ("t3", {".gitea/pull_request_template.yml": (200, b"a: 1"), ".gitea/PULL_REQUEST_TEMPLATE.md": (200, b"b")},
     ".gitea/pull_request_template.yml", '{\n  "is_yaml": true,\n  "template": "a: 1"\n}'),
    ("t4", {".github/PULL_REQUEST_TEMPLATE.md": (200, b"")}, ".github/PULL_REQUEST_TEMPLATE.md",
     '{\n  "is_yaml": false,\n  "template": ""\n}'),
    ("t5", {}, None, "null"),
], ids=["forgejo-first", "last-candidate", "extensions-before-stems", "empty-file", "none"])
def test_pull_request_template_probe_order(forgejo, client, repo, files, found, text):
    response, sent = template_call(forgejo, client, repo, files)
    assert tool_text(response) == text
    tried = CANDIDATES if found is None else CANDIDATES[:CANDIDATES.index(found) + 1]
    assert [(r.method, r.path, r.query) for r in sent] == [("GET", raw_path(repo, f), "") for f in tried]


@pytest.mark.parametrize("answer,message", [
    ((500, {"message": "boom"}), "unexpected status code 500 Internal Server Error"),
    ((401, {"message": "token"}), "unexpected status code 401 Unauthorized"),
    ((404, b"<html>not here</html>"), NOT_STRUCTURED),
], ids=["500", "401", "404-not-forgejo"])
def test_pull_request_template_search_stops_at_another_failure(forgejo, client, answer, message):
    response, sent = template_call(forgejo, client, "stop", {CANDIDATES[0]: answer,
                                                              CANDIDATES[5]: (200, b"never reached")})
    assert error_of(response) == (-32603, message)
    assert len(sent) == 1


@pytest.mark.parametrize("body,message", [
    (b"ok\xff", "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"),
    (b"ab\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 2"),
    (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
    ("é".encode() + b"\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
    (b"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"),
    (b"x\xc3", "incomplete utf-8 byte sequence from index 1"),
])
def test_pull_request_template_must_be_utf8(forgejo, client, body, message):
    response, _ = template_call(forgejo, client, "bin", {CANDIDATES[0]: (200, body)})
    assert error_of(response) == (-32603, message)


# --- attachment upload ---

def multipart_parts(req):
    """(headers, content) of each part of a multipart/form-data body."""
    ctype = req.header("Content-Type")
    assert ctype.startswith("multipart/form-data; boundary="), ctype
    boundary = ctype.split("boundary=", 1)[1].strip('"').encode()
    chunks = req.body.split(b"--" + boundary)
    assert chunks[0] == b"" and chunks[-1].strip() == b"--"
    parts = []
    for chunk in chunks[1:-1]:
        assert chunk.startswith(b"\r\n") and chunk.endswith(b"\r\n")
        head, _, content = chunk[2:-2].partition(b"\r\n\r\n")
        parts.append(([line.decode() for line in head.split(b"\r\n")], content))
    return parts


ASSET = {"id": 21, "name": "n", "size": 5}


def upload(forgejo, client, args):
    forgejo.route("POST", "/api/v1/repos/o/r/issues/2/assets", status=201, body=ASSET)
    forgejo.clear()
    response = client.call_tool("add_issue_attachment", {**OR, "index": 2, **args})
    return response, forgejo.requests


def test_upload_from_base64_and_from_a_file(forgejo, client, tmp_path):
    local = tmp_path / "local report.txt"
    local.write_bytes(b"\x00file bytes\xff")
    cases = [
        ({"content": " \n\taGVsbG8=\r\n\u2003", "filename": "a/b.txt"}, "a%2Fb.txt", b"hello"),
        ({"content": "", "filename": "empty.bin"}, "empty.bin", b""),
        ({"content": "AAEC", "name": "by name"}, "by+name", b"\x00\x01\x02"),
        ({"content": "AAEC", "filename": "f", "name": ""}, "", b"\x00\x01\x02"),
        ({"file_path": str(local), "filename": "ignored.png"}, "local+report.txt", b"\x00file bytes\xff"),
        ({"file_path": str(local), "name": "wins"}, "wins", b"\x00file bytes\xff"),
    ]
    for args, name, content in cases:
        response, sent = upload(forgejo, client, args)
        out = json.loads(tool_text(response))
        assert out["id"] == 21 and list(out) == ["browser_download_url", "created_at", "download_count", "id",
                                                 "name", "size", "type", "uuid"]
        assert [(r.method, r.path, r.query) for r in sent] == [
            ("POST", "/api/v1/repos/o/r/issues/2/assets", "name=" + name)], args
        assert sent[0].header("Authorization") == "token " + TOKEN
        parts = multipart_parts(sent[0])
        assert len(parts) == 1
        headers, body = parts[0]
        assert headers == ['Content-Disposition: form-data; name="attachment"; filename="file"'], args
        assert body == content, args


def test_upload_refused_by_forgejo_as_too_large(forgejo, client):
    forgejo.route("POST", "/api/v1/repos/o/r/issues/2/assets", status=413, body="too big")
    assert error_of(client.call_tool("add_issue_attachment", {**OR, "index": 2, "content": "AAAA",
                                                              "filename": "f"})) == (
        -32603, "status code 413 Payload Too Large")


BASE64 = "`content` is not valid base64: "

# (content, the decoder's description of its fault)
BASE64_FAULTS = [
    ("aGVs\nbG8=", "Invalid symbol 10, offset 4."),
    ("  aGVs\nbG8=", "Invalid symbol 10, offset 4."),      # offsets count in the trimmed text
    ("aGVsbG8", "Invalid padding"),
    ("aGVsbA", "Invalid padding"),
    ("aGVsbA=", "Invalid padding"),
    ("aGVsb", "Invalid input length: 5"),
    ("aGVsbG9=", "Invalid last symbol 57, offset 6."),
    ("aGVsbB==", "Invalid last symbol 66, offset 5."),
    ("aG=sbG8=", "Invalid symbol 61, offset 2."),
    ("aGVsbG8==", "Invalid symbol 61, offset 7."),      # the padded quad is not the last one
    ("A===", "Invalid symbol 61, offset 1."),
    ("AAAA====", "Invalid symbol 61, offset 4."),
    ("aGV*bG8=", "Invalid symbol 42, offset 3."),
    ("aGVsbG8=\u00fc", "Invalid symbol 61, offset 7."),
    ("aGVs\u00fc===", "Invalid symbol 195, offset 4."),   # bytes, not characters
    ("aGVsbG8\u00fc", "Invalid symbol 188, offset 8."),
    ("aGVsbG8-", "Invalid symbol 45, offset 7."),
    ("aGVsbG8_", "Invalid symbol 95, offset 7."),
]


@pytest.mark.parametrize("content,fault", BASE64_FAULTS)
def test_base64_faults(forgejo, client, content, fault):
    forgejo.clear()
    assert error_of(client.call_tool("add_issue_attachment", {**OR, "index": 2, "content": content,
                                                              "filename": "f"})) == (-32600, BASE64 + fault)
    assert forgejo.requests == []


@pytest.mark.parametrize("args,message", [
    ({"file_path": "/x", "content": ""}, "provide exactly one of `file_path` or `content`, not both"),
    ({}, "provide either `file_path` or `content` (with `filename`)"),
    ({"filename": "f", "name": "n"}, "provide either `file_path` or `content` (with `filename`)"),
    ({"content": "aGk="}, "`filename` is required with `content`"),
    ({"content": "aGk=", "filename": None}, "`filename` is required with `content`"),
    ({"file_path": "no/such file.txt"}, "cannot read no/such file.txt: No such file or directory (os error 2)"),
])
def test_upload_refusals_read_no_credentials(tmp_path, args, message):
    with FakeForgejo() as fake, serve(tmp_path, fake, keys=False) as c:
        answer = error_of(c.call_tool("add_issue_attachment", {**OR, "index": 2, **args}))
        status, stderr = c.close()
        sent = fake.requests
    assert answer == (-32600, message)
    assert sent == [] and KEYS_NOTICE not in stderr and status == 0


@pytest.mark.parametrize("flags,tool,args,message", [
    ((), "add_issue_attachment", {"index": 1}, EDIT_REFUSAL),
    (("--allow-delete",), "create_issue", {"title": "t"}, EDIT_REFUSAL),
    (("--allow-delete",), "edit_issue", {"index": 1}, EDIT_REFUSAL),
    (("--allow-delete",), "create_issue_comment", {"index": 1, "body": "b"}, EDIT_REFUSAL),
    (("--allow-delete",), "edit_issue_comment", {"id": 1, "body": "b"}, EDIT_REFUSAL),
    (("--allow-delete",), "set_issue_labels", {"index": 1}, EDIT_REFUSAL),
    (("--allow-delete",), "add_issue_attachment", {"index": 1, "content": "!"}, EDIT_REFUSAL),
    (("--allow-edit",), "delete_issue_attachment", {"index": 1, "asset_id": 2}, DELETE_REFUSAL),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("this") else None)
def test_tier_refusals_send_nothing(tmp_path, flags, tool, args, message):
    with FakeForgejo() as fake, serve(tmp_path, fake, flags=flags, keys=False) as c:
        answer = error_of(c.call_tool(tool, {**OR, **args}))
        status, stderr = c.close()
        sent = fake.requests
    assert answer == (-32600, message)
    assert sent == [] and KEYS_NOTICE not in stderr and status == 0


# --- attachment download ---

def assets_route(forgejo, issue, assets):
    forgejo.route("GET", f"/api/v1/repos/o/r/issues/{issue}/assets", body=assets)


def download(forgejo, client, args):
    forgejo.clear()
    return client.call_tool("download_issue_attachment", {**OR, **args}), forgejo.requests


def test_download_into_the_temporary_folder_under_the_attachment_name(forgejo, client, home):
    url = f"{forgejo.url}/attachments/uuid-12"
    assets_route(forgejo, 5, [{"id": 11, "name": "other"}, {"id": None, "name": "x"},
                              {"id": 12, "name": "../../report.pdf", "browser_download_url": url}])
    forgejo.route("GET", "/attachments/uuid-12", body=b"%PDF\x00\xff")
    response, sent = download(forgejo, client, {"index": 5, "asset_id": 12})
    path = os.path.join(temp_dir(home), "report.pdf")
    assert tool_text(response) == json.dumps({"bytes": 6, "filename": "report.pdf", "path": path}, indent=2)
    with open(path, "rb") as f:
        assert f.read() == b"%PDF\x00\xff"
    assert [(r.method, r.path) for r in sent] == [("GET", "/api/v1/repos/o/r/issues/5/assets"),
                                                  ("GET", "/attachments/uuid-12")]
    assert sent[1].header("Authorization") == "token " + TOKEN
    assert sent[1].header("User-Agent", "").startswith("kel-client/0.8.1 (")


def test_download_to_a_new_folder_and_over_a_larger_file(forgejo, client, tmp_path):
    url = f"{forgejo.url}/attachments/u"
    assets_route(forgejo, 5, [{"id": 12, "browser_download_url": url}])
    forgejo.route("GET", "/attachments/u", body=b"new")
    dest = str(tmp_path / "a" / "b" / "out.bin")
    out = json.loads(tool_text(download(forgejo, client, {"index": 5, "asset_id": 12, "dest_path": dest})[0]))
    assert out == {"bytes": 3, "filename": "out.bin", "path": dest}
    with open(dest, "wb") as f:
        f.write(b"much longer old content")
    tool_text(download(forgejo, client, {"index": 5, "asset_id": 12, "dest_path": dest})[0])
    with open(dest, "rb") as f:
        assert f.read() == b"new"


def test_download_without_a_name_uses_issue_and_asset(forgejo, client, home):
    assets_route(forgejo, 5, [{"id": 12, "browser_download_url": f"{forgejo.url}/attachments/n"}])
    forgejo.route("GET", "/attachments/n", body=b"")
    out = json.loads(tool_text(download(forgejo, client, {"index": 5, "asset_id": 12})[0]))
    assert out == {"bytes": 0, "filename": "issue-5-asset-12", "path": os.path.join(temp_dir(home),
                                                                                    "issue-5-asset-12")}


@pytest.mark.parametrize("status,body,message", [
    (404, {"message": "gone"}, "attachment not found at {url}"),
    (500, b"boom", "Forgejo returned 500 Internal Server Error downloading attachment from {url}"),
    (302, b"", "Forgejo returned 302 Found downloading attachment from {url}"),
])
def test_failed_download_writes_no_file(forgejo, client, tmp_path, status, body, message):
    url = f"{forgejo.url}/attachments/bad-{status}"
    assets_route(forgejo, 6, [{"id": 1, "name": "x", "browser_download_url": url}])
    forgejo.route("GET", f"/attachments/bad-{status}", status=status, body=body)
    dest = tmp_path / "sub" / "never.bin"
    response, sent = download(forgejo, client, {"index": 6, "asset_id": 1, "dest_path": str(dest)})
    assert error_of(response) == (-32603, message.format(url=url))
    assert not dest.exists()
    assert len(sent) == 2


def test_download_refusals_before_the_download(forgejo, client):
    assets_route(forgejo, 7, [{"id": 3, "name": "a", "browser_download_url": f"{forgejo.url}/attachments/a"},
                              {"id": 4, "name": "b"}])
    response, sent = download(forgejo, client, {"index": 7, "asset_id": 12})
    assert error_of(response) == (-32600, "no attachment with id 12 on issue #7")
    assert len(sent) == 1
    response, sent = download(forgejo, client, {"index": 7, "asset_id": 4})
    assert error_of(response) == (-32603, "attachment 4 has no download url")
    assert len(sent) == 1
    # a name with no final component names no file in the temporary folder: nothing is fetched
    for name in ("", "..", "dir/"):
        assets_route(forgejo, 9, [{"id": 1, "name": name, "browser_download_url": f"{forgejo.url}/attachments/a"}])
        response, sent = download(forgejo, client, {"index": 9, "asset_id": 1})
        assert error_of(response) == (
            -32603, f"the download has no file name to write in the temporary folder: `{name}`")
        assert len(sent) == 1
    forgejo.route("GET", "/api/v1/repos/o/r/issues/8/assets", status=404, body={"message": "no issue"})
    assert error_of(download(forgejo, client, {"index": 8, "asset_id": 1})[0]) == (-32603, "api error: no issue")


def test_download_without_a_login_sends_no_authorization(tmp_path):
    with FakeForgejo() as fake:
        fake.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                   body=[{"id": 2, "name": "f.txt", "browser_download_url": f"{fake.url}/attachments/f"}])
        fake.route("GET", "/attachments/f", body=b"data")
        with serve(tmp_path, fake, keys=False) as c:
            out = json.loads(tool_text(c.call_tool("download_issue_attachment", {**OR, "index": 1, "asset_id": 2})))
            c.close()
        sent = fake.requests
    assert out["bytes"] == 4
    assert [r.header("Authorization") for r in sent] == [None, None]


def test_token_unfit_for_a_header_fails_after_the_listing(tmp_path):
    from harness import write_keys
    from tool_calls import host_key
    with FakeForgejo() as fake:
        fake.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                   body=[{"id": 2, "name": "f.txt", "browser_download_url": f"{fake.url}/attachments/f"}])
        write_keys(tmp_path, {"hosts": {host_key(fake): {"type": "Application", "name": "n", "token": "a\nb"}}})
        with serve(tmp_path, fake, keys=False) as c:
            answer = error_of(c.call_tool("download_issue_attachment", {**OR, "index": 1, "asset_id": 2}))
            c.close()
        sent = fake.requests
    # the API client refuses the token before the listing is sent
    assert answer == (-32603, "API key should be ascii")
    assert sent == []
    assert not os.path.exists(os.path.join(str(tmp_path), "tmp", "f.txt"))


def test_expired_login_is_refreshed_once_and_the_download_carries_the_new_token(tmp_path):
    from harness import write_keys
    from tool_calls import host_key
    with FakeForgejo() as fake:
        key = host_key(fake)
        write_keys(tmp_path, {"hosts": {key: {"type": "OAuth", "name": "n", "token": "old", "refresh_token": "r1",
                                              "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})
        ids = tmp_path / ".config" / "keltool" / "client_ids"
        ids.parent.mkdir(parents=True)
        ids.write_text(f"{key} client-1\n")
        fake.route("POST", "/login/oauth/access_token", body={"access_token": "fresh", "refresh_token": "r2",
                                                              "token_type": "bearer", "expires_in": 3600})
        fake.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                   body=[{"id": 2, "name": "f.txt", "browser_download_url": f"{fake.url}/attachments/f"}])
        fake.route("GET", "/attachments/f", body=b"data")
        with serve(tmp_path, fake, keys=False) as c:
            tool_text(c.call_tool("download_issue_attachment", {**OR, "index": 1, "asset_id": 2}))
            c.close()
        sent = fake.requests
    assert [r.path for r in sent] == ["/login/oauth/access_token", "/api/v1/repos/o/r/issues/1/assets",
                                      "/attachments/f"]
    assert [r.header("Authorization") for r in sent[1:]] == ["token fresh", "token fresh"]
