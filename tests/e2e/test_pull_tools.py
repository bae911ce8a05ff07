"""The pull request and commit status tools end to end: what goes on the wire, what comes back."""
import json

import pytest

from fake_forgejo import FakeForgejo
from harness import tool_text
from tool_calls import (EDIT_REFUSAL, KEYS_NOTICE, NOT_STRUCTURED, call, check_page_ends_and_faults,  # noqa: F401
                        check_pages_in_order, client, compact, error_of, failed_request_test, forgejo, is_broken_keys,
                        refusal_test, serve, wire_test, with_broken_keys)

OR = {"owner": "o", "repo": "r"}
PR7 = {**OR, "index": 7}
PR = {"number": 7, "title": "t"}
COUNT0 = {"X-Total-Count": "0"}

CREATE_PR_OPTION = ["assignee", "assignees", "base", "body", "due_date", "head", "labels", "milestone", "title"]
MERGE_OPTION = ["Do", "MergeCommitID", "MergeMessageField", "MergeTitleField", "delete_branch_after_merge",
                "force_merge", "head_commit_id", "merge_when_checks_succeed"]
NEW_PR = {**OR, "title": "T", "head": "feature/x", "base": "main"}
MERGED_7 = '{\n  "index": 7,\n  "merged": true\n}'


def statuses_page(*statuses, extra=None):
    return {"state": "success", "sha": "abc", "total_count": 99, "statuses": list(statuses), **(extra or {})}


# (tool, arguments, answer, the request: method, raw path, query, compact body or None, expected text or None)
WIRE = [
    ("get_pull_request", PR7, (200, PR, None), ("GET", "/api/v1/repos/o/r/pulls/7", "", None), None),
    ("get_pull_request", {"owner": "ü ber", "repo": "a/b", "index": -3, "extra": 1}, (200, PR, None),
     ("GET", "/api/v1/repos/%C3%BC%20ber/a%2Fb/pulls/-3", "", None), None),
    ("get_pull_request_by_base_head", {**OR, "base": "main", "head": "feature/login"}, (200, PR, None),
     ("GET", "/api/v1/repos/o/r/pulls/main/feature%2Flogin", "", None), None),
    ("get_pull_request_by_base_head", {**OR, "base": "rel 1", "head": "alice:topic"}, (200, PR, None),
     ("GET", "/api/v1/repos/o/r/pulls/rel%201/alice%3Atopic", "", None), None),
    ("compare_refs", {**OR, "basehead": "main...feature"}, (200, {}, None),
     ("GET", "/api/v1/repos/o/r/compare/main...feature", "", None),
     '{\n  "commits": null,\n  "files": null,\n  "total_commits": null\n}'),
    ("compare_refs", {**OR, "basehead": "v1.0...release/2"}, (200, {}, None),
     ("GET", "/api/v1/repos/o/r/compare/v1.0...release%2F2", "", None), None),
    ("compare_refs", {**OR, "basehead": "main"}, (200, {}, None), ("GET", "/api/v1/repos/o/r/compare/main", "", None),
     None),
    ("compare_refs", {**OR, "basehead": ""}, (200, {}, None), ("GET", "/api/v1/repos/o/r/compare/", "", None), None),
    ("list_pull_request_files", PR7, (200, [], COUNT0), ("GET", "/api/v1/repos/o/r/pulls/7/files", "", None), "[]"),
    ("list_pull_request_commits", PR7, (200, [], COUNT0), ("GET", "/api/v1/repos/o/r/pulls/7/commits", "", None),
     "[]"),
    ("list_pull_request_reviews", PR7, (200, [], COUNT0), ("GET", "/api/v1/repos/o/r/pulls/7/reviews", "", None),
     "[]"),
    ("get_pull_request_review_comments", {**PR7, "review_id": 12}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/pulls/7/reviews/12/comments", "", None), "[]"),
    ("get_pull_request_review_comments", {**PR7, "review_id": -1}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/pulls/7/reviews/-1/comments", "", None), "[]"),
    ("get_pull_request_diff", PR7, (200, b"diff --git a/f b/f\n", None),
     ("GET", "/api/v1/repos/o/r/pulls/7.diff", "", None), "diff --git a/f b/f\n"),
    ("get_pull_request_diff", {**PR7, "diff_type": None}, (200, b"x", None),
     ("GET", "/api/v1/repos/o/r/pulls/7.diff", "", None), "x"),
    ("get_pull_request_diff", {**PR7, "diff_type": "patch"}, (200, b"From 1\r\nSubject: s\r\n", None),
     ("GET", "/api/v1/repos/o/r/pulls/7.patch", "", None), "From 1\r\nSubject: s\r\n"),
    ("get_pull_request_diff", {**PR7, "diff_type": "diff"}, (200, b"", None),
     ("GET", "/api/v1/repos/o/r/pulls/7.diff", "", None), ""),
    ("get_pull_request_diff", {**PR7, "diff_type": "diff"}, (200, '"quoted" ü\t\\n'.encode(), None),
     ("GET", "/api/v1/repos/o/r/pulls/7.diff", "", None), '"quoted" ü\t\\n'),
    ("get_pull_request_commit_statuses", {**OR, "sha": "abc"}, (200, statuses_page(), None),
     ("GET", "/api/v1/repos/o/r/commits/abc/status", "page=1", None), "[]"),
    ("get_pull_request_commit_statuses", {**OR, "sha": "main/x"}, (200, {"statuses": None}, None),
     ("GET", "/api/v1/repos/o/r/commits/main%2Fx/status", "page=1", None), "[]"),
    ("create_pull_request", NEW_PR, (201, PR, None),
     ("POST", "/api/v1/repos/o/r/pulls", "", compact(CREATE_PR_OPTION, base="main", head="feature/x", title="T")),
     None),
    ("create_pull_request", {**NEW_PR, "body": "", "assignees": [], "milestone": 4}, (201, PR, None),
     ("POST", "/api/v1/repos/o/r/pulls", "",
      compact(CREATE_PR_OPTION, assignees=[], base="main", body="", head="feature/x", milestone=4, title="T")), None),
    ("create_pull_request", {**NEW_PR, "assignees": ["ann", "bo"], "labels": None, "milestone": None},
     (201, PR, None),
     ("POST", "/api/v1/repos/o/r/pulls", "",
      compact(CREATE_PR_OPTION, assignees=["ann", "bo"], base="main", head="feature/x", title="T")), None),
    ("merge_pull_request", PR7, (200, None, None),
     ("POST", "/api/v1/repos/o/r/pulls/7/merge", "", compact(MERGE_OPTION, Do="merge")), MERGED_7),
    ("merge_pull_request", {**PR7, "style": None, "message": ""}, (200, None, None),
     ("POST", "/api/v1/repos/o/r/pulls/7/merge", "", compact(MERGE_OPTION, Do="merge", MergeMessageField="")),
     MERGED_7),
    ("merge_pull_request", {**OR, "index": -2, "message": "Fixes #1\n\nbody"}, (200, {"ignored": 1}, None),
     ("POST", "/api/v1/repos/o/r/pulls/-2/merge", "",
      compact(MERGE_OPTION, Do="merge", MergeMessageField="Fixes #1\n\nbody")),
     '{\n  "index": -2,\n  "merged": true\n}'),
]


test_requests_on_the_wire = wire_test(WIRE)


@pytest.mark.parametrize("style", ["merge", "rebase", "rebase-merge", "squash", "fast-forward-only",
                                   "manually-merged"])
def test_every_merge_style_is_sent_as_given(forgejo, client, style):
    response, sent = call(forgejo, client, "merge_pull_request", {**PR7, "style": style, "message": "m"},
                          "POST", "/api/v1/repos/o/r/pulls/7/merge")
    assert tool_text(response) == MERGED_7
    assert [r.compact_body() for r in sent] == [compact(MERGE_OPTION, Do=style, MergeMessageField="m")]


def test_list_tools_follow_every_page_without_other_parameters(forgejo, client):
    check_pages_in_order(forgejo, client, "list_pull_request_files", PR7, "/api/v1/repos/o/r/pulls/7/files",
                         key="filename", kind=str)


@pytest.mark.parametrize("tool,path,key,kind", [("list_pull_request_files", "files", "filename", str),
                                                ("list_pull_request_commits", "commits", "sha", str),
                                                ("list_pull_request_reviews", "reviews", "id", int)],
                         ids=["list_pull_request_files-files", "list_pull_request_commits-commits",
                              "list_pull_request_reviews-reviews"])
def test_list_tools_fail_whole_on_a_bad_later_page(forgejo, client, tool, path, key, kind):
    check_page_ends_and_faults(forgejo, client, tool, PR7, f"/api/v1/repos/o/r/pulls/7/{path}", key=key, kind=kind)


FAILURES = [
    ("get_pull_request", PR7, "GET", "/api/v1/repos/o/r/pulls/7", 404, {"message": "pull request does not exist"},
     "not found: pull request does not exist"),
    ("get_pull_request", PR7, "GET", "/api/v1/repos/o/r/pulls/7", 401, {}, "unexpected status code 401 Unauthorized"),
    ("get_pull_request", PR7, "GET", "/api/v1/repos/o/r/pulls/7", 200, [PR], NOT_STRUCTURED),
    ("get_pull_request_by_base_head", {**OR, "base": "a", "head": "b"}, "GET", "/api/v1/repos/o/r/pulls/a/b", 404, {},
     "not found"),
    ("compare_refs", {**OR, "basehead": "a...b"}, "GET", "/api/v1/repos/o/r/compare/a...b", 404,
     {"message": "ref"}, "not found: ref"),
    ("compare_refs", {**OR, "basehead": "a...b"}, "GET", "/api/v1/repos/o/r/compare/a...b", 422, {},
     "unexpected status code 422 Unprocessable Entity"),
    ("get_pull_request_review_comments", {**PR7, "review_id": 1}, "GET",
     "/api/v1/repos/o/r/pulls/7/reviews/1/comments", 404, {"message": "review"}, "not found: review"),
    ("get_pull_request_diff", PR7, "GET", "/api/v1/repos/o/r/pulls/7.diff", 404, {"message": "gone"},
     "not found: gone"),
    ("get_pull_request_diff", PR7, "GET", "/api/v1/repos/o/r/pulls/7.diff", 404, b"no pull", NOT_STRUCTURED),
    ("get_pull_request_diff", PR7, "GET", "/api/v1/repos/o/r/pulls/7.diff", 500, b"",
     "unexpected status code 500 Internal Server Error"),
    ("get_pull_request_diff", PR7, "GET", "/api/v1/repos/o/r/pulls/7.diff", 200, b"caf\xe9\n", NOT_STRUCTURED),
    ("get_pull_request_diff", PR7, "GET", "/api/v1/repos/o/r/pulls/7.diff", 206, b"partial",
     "unexpected status code 206 Partial Content"),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 404,
     {"message": "no commit"}, "not found: no commit"),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 400,
     {"message": "bad ref"}, "api error: bad ref"),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 200,
     b"not json", NOT_STRUCTURED),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 200,
     {"statuses": {}}, NOT_STRUCTURED),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 200,
     statuses_page({"context": "ci", "status": "running"}), NOT_STRUCTURED),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 200,
     statuses_page({"context": 5}), NOT_STRUCTURED),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 200,
     b'{"statuses":[{"context":"a","context":"b"}]}', NOT_STRUCTURED),
    ("get_pull_request_commit_statuses", {**OR, "sha": "s"}, "GET", "/api/v1/repos/o/r/commits/s/status", 200,
     b'{"statuses":[],"statuses":[]}', NOT_STRUCTURED),
    ("create_pull_request", NEW_PR, "POST", "/api/v1/repos/o/r/pulls", 200, PR, "unexpected status code 200 OK"),
    ("create_pull_request", NEW_PR, "POST", "/api/v1/repos/o/r/pulls", 409, {"message": "exists"},
     "api error: exists"),
    ("create_pull_request", NEW_PR, "POST", "/api/v1/repos/o/r/pulls", 422, {"message": "same branch"},
     "validation failed: same branch"),
    ("create_pull_request", NEW_PR, "POST", "/api/v1/repos/o/r/pulls", 413, {}, "status code 413 Payload Too Large"),
    ("create_pull_request", NEW_PR, "POST", "/api/v1/repos/o/r/pulls", 201, {"number": "seven"}, NOT_STRUCTURED),
    ("merge_pull_request", PR7, "POST", "/api/v1/repos/o/r/pulls/7/merge", 405, {"message": "m"},
     "status code 405 Method Not Allowed"),
    ("merge_pull_request", PR7, "POST", "/api/v1/repos/o/r/pulls/7/merge", 409, {"message": "conflict"},
     "api error: conflict"),
    ("merge_pull_request", PR7, "POST", "/api/v1/repos/o/r/pulls/7/merge", 204, None,
     "unexpected status code 204 No Content"),
    ("merge_pull_request", PR7, "POST", "/api/v1/repos/o/r/pulls/7/merge", 423, {"message": "archived"},
     "repo archived: archived"),
]


test_failed_request_texts = failed_request_test(FAILURES)


# Refusals of the tools themselves and of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("get_pull_request_diff", {**PR7, "diff_type": "Patch"}, -32600,
     "diff_type must be `diff` or `patch`, got `Patch`"),
    ("get_pull_request_diff", {**PR7, "diff_type": "DIFF"}, -32600, "diff_type must be `diff` or `patch`, got `DIFF`"),
    ("get_pull_request_diff", {**PR7, "diff_type": " diff"}, -32600,
     "diff_type must be `diff` or `patch`, got ` diff`"),
    ("get_pull_request_diff", {**PR7, "diff_type": ""}, -32600, "diff_type must be `diff` or `patch`, got ``"),
    ("get_pull_request_diff", {**PR7, "diff_type": 1}, -32602,
     "failed to deserialize parameters: invalid type: integer `1`, expected a string"),
    ("merge_pull_request", {**PR7, "style": "Merge"}, -32600, "unknown merge style `Merge`"),
    ("merge_pull_request", {**PR7, "style": "squash "}, -32600, "unknown merge style `squash `"),
    ("merge_pull_request", {**PR7, "style": ""}, -32600, "unknown merge style ``"),
    ("merge_pull_request", {**PR7, "style": "octopus"}, -32600, "unknown merge style `octopus`"),
    ("get_pull_request", {**OR, "index": "7"}, -32602,
     'failed to deserialize parameters: invalid type: string "7", expected i64'),
    ("get_pull_request", {**OR, "index": 1.5}, -32602,
     "failed to deserialize parameters: invalid type: floating point `1.5`, expected i64"),
    ("get_pull_request_review_comments", PR7, -32602, "failed to deserialize parameters: missing field `review_id`"),
    ("get_pull_request_by_base_head", {**OR, "base": "main"}, -32602,
     "failed to deserialize parameters: missing field `head`"),
    ("create_pull_request", {**NEW_PR, "labels": "bug"}, -32602,
     'failed to deserialize parameters: invalid type: string "bug", expected a sequence'),
    ("get_pull_request_by_base_head", {**OR, "base": "..", "head": "x"}, -32600,
     'invalid `base`: ".." cannot be used as a path segment'),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


@pytest.mark.parametrize("tool,args,message", [
    ("get_pull_request_diff", {**PR7, "diff_type": "txt"}, "diff_type must be `diff` or `patch`, got `txt`"),
    ("merge_pull_request", {**PR7, "style": "MERGE"}, "unknown merge style `MERGE`"),
])
def test_argument_refusal_comes_before_the_credentials(tmp_path, tool, args, message):
    answer, broken = with_broken_keys(tmp_path, [(tool, args), (tool, {**args, "diff_type": None, "style": None})])
    assert answer == (-32600, message)
    assert is_broken_keys(broken)


def test_edit_tools_refuse_without_the_grant(tmp_path):
    with FakeForgejo() as fake, serve(tmp_path, fake, flags=("--allow-delete",), keys=False) as c:
        answers = [error_of(c.call_tool("create_pull_request", {**NEW_PR, "labels": ["bug"]})),
                   error_of(c.call_tool("merge_pull_request", {**PR7, "style": "bogus"}))]
        undecodable = error_of(c.call_tool("merge_pull_request", {**OR}))
        status, stderr = c.close()
        assert fake.requests == []
    assert answers == [(-32600, EDIT_REFUSAL)] * 2
    assert undecodable == (-32602, "failed to deserialize parameters: missing field `index`")
    assert KEYS_NOTICE not in stderr and status == 0


# --- label names, resolved over every page of the repository's labels ---

LABELS = "/api/v1/repos/o/r/labels"


def route_labels(forgejo):
    forgejo.route("GET", LABELS, body=[{"id": 1, "name": "bug"}, {"id": 2, "name": "dup"}, {"name": "no-id"}],
                  headers={"X-Total-Count": "5"})
    forgejo.route("GET", LABELS + "?page=2", body=[{"id": 3, "name": "late"}, {"id": 4, "name": "dup"}],
                  headers={"X-Total-Count": "5"})
    forgejo.route("POST", "/api/v1/repos/o/r/pulls", status=201, body=PR)


@pytest.mark.parametrize("names,ids,label_pages", [
    (["late", "bug"], [3, 1], 2),
    (["bug", "BUG", "bug", "no-id", "nope"], [1], 2),
    (["dup"], [4], 2),
    ([], [], 2),
])
def test_create_resolves_label_names_then_creates(forgejo, client, names, ids, label_pages):
    route_labels(forgejo)
    forgejo.clear()
    tool_text(client.call_tool("create_pull_request", {**NEW_PR, "labels": names}))
    sent = forgejo.requests
    assert [r.target for r in sent] == [LABELS, LABELS + "?page=2"][:label_pages] + ["/api/v1/repos/o/r/pulls"]
    assert sent[-1].compact_body() == compact(CREATE_PR_OPTION, base="main", head="feature/x", labels=ids, title="T")


def test_failed_label_listing_creates_nothing(forgejo, client):
    route_labels(forgejo)
    forgejo.route("GET", LABELS + "?page=2", status=404, body={"message": "repo gone"})
    forgejo.clear()
    assert error_of(client.call_tool("create_pull_request", {**NEW_PR, "labels": ["bug"]})) == (
        -32603, "not found: repo gone")
    assert [r.method for r in forgejo.requests] == ["GET", "GET"]


# --- the pull request of a head branch ---

BRANCHES = "/api/v1/repos/o/r/branches"


def lookup(base, head="feature/x"):
    from urllib.parse import quote
    return f"/api/v1/repos/o/r/pulls/{quote(base, safe='')}/{quote(head, safe='')}"


def find(forgejo, client, pages, matches, head="feature/x"):
    """Routes branch pages (lists of names, or None for a branch without name) and lookups; returns answer, targets."""
    total = str(sum(len(p) for p in pages))
    for i, names in enumerate(pages):
        path = BRANCHES if i == 0 else f"{BRANCHES}?page={i + 1}"
        forgejo.route("GET", path, body=[{"name": n} if n else {"commit": None} for n in names],
                      headers={"X-Total-Count": total})
    for base, answer in matches.items():
        forgejo.route("GET", lookup(base, head), answer=lambda req, a=answer: a)
    forgejo.clear()
    response = client.call_tool("find_pull_request_by_branch", {**OR, "head": head})
    return response, [r.target for r in forgejo.requests]


def test_find_stops_at_the_first_match_and_asks_for_no_further_page(forgejo, client):
    response, sent = find(forgejo, client, [["main", "dev", "old"], ["later"]],
                          {"dev": (200, {}, {"number": 5, "state": "closed"}),
                           "old": (200, {}, {"number": 6, "state": "open"})})
    assert json.loads(tool_text(response))["number"] == 5
    assert sent == [BRANCHES, lookup("main"), lookup("dev")]


def test_find_tries_every_branch_of_every_page_then_answers_null(forgejo, client):
    response, sent = find(forgejo, client, [["main", "feature/x"], ["rel/1"]], {})
    assert tool_text(response) == "null"
    assert sent == [BRANCHES, lookup("main"), lookup("feature/x"), BRANCHES + "?page=2", lookup("rel/1")]


def test_find_on_a_later_page_and_without_branches(forgejo, client):
    response, sent = find(forgejo, client, [["main"], ["dev"]], {"dev": (200, {}, {"number": 9})})
    assert json.loads(tool_text(response))["number"] == 9
    assert sent == [BRANCHES, lookup("main"), BRANCHES + "?page=2", lookup("dev")]
    response, sent = find(forgejo, client, [[]], {})
    assert tool_text(response) == "null" and sent == [BRANCHES]


@pytest.mark.parametrize("pages,matches,message,sent_count", [
    ([[None, "dev"]], {"dev": (200, {}, {"number": 1})}, "remote branch does not have name", 1),
    ([["main", "dev"]], {"main": (401, {}, {"message": "bad token"}), "dev": (200, {}, {"number": 1})},
     "unexpected status code 401 Unauthorized", 2),
    ([["main"]], {"main": (200, {}, {"number": "x"})}, NOT_STRUCTURED, 2),
], ids=["nameless-branch", "lookup-unauthorized", "lookup-undecodable"])
def test_find_failures(forgejo, client, pages, matches, message, sent_count):
    response, sent = find(forgejo, client, pages, matches)
    assert error_of(response) == (-32603, message)
    assert len(sent) == sent_count


def test_find_fails_on_a_branch_listing_without_count(forgejo, client):
    forgejo.route("GET", BRANCHES, body=[{"name": "main"}])
    assert error_of(client.call_tool("find_pull_request_by_branch", {**OR, "head": "x"})) == (-32603, NOT_STRUCTURED)


# --- commit statuses: their own paging rule and a sorted answer ---

STATUS = "/api/v1/repos/o/r/commits/abc/status"


def ctx(name, **more):
    return {"context": name, "status": "success", **more}


def collect(forgejo, client, pages):
    """Routes pages (body, headers) as page 1, 2, ...; returns (response, pages requested)."""
    for i, (body, headers) in enumerate(pages):
        forgejo.route("GET", f"{STATUS}?page={i + 1}", body=body, headers=headers)
    forgejo.clear()
    response = client.call_tool("get_pull_request_commit_statuses", {**OR, "sha": "abc"})
    return response, [r.query for r in forgejo.requests]


@pytest.mark.parametrize("pages,requested,count", [
    ([(statuses_page(ctx("a"), ctx("b")), {"X-Total-Count": "2"})], 1, 2),
    ([(statuses_page(ctx("a"), ctx("b")), {})], 1, 2),
    ([(statuses_page(*[ctx(f"c{i}") for i in range(30)]), {"X-Total-Count": "45"}),
      (statuses_page(*[ctx(f"d{i}") for i in range(15)]), {"X-Total-Count": "45"})], 2, 45),
    ([(statuses_page(ctx("a")), {"X-Total-Count": "5"}), (statuses_page(), {"X-Total-Count": "5"})], 2, 1),
    ([(statuses_page(ctx("a")), {"x-total-count": "+3"}), ({"statuses": None}, {"X-Total-Count": "3"})], 2, 1),
    ([(statuses_page(ctx("a")), {"X-Total-Count": "3"}), ({"state": "pending"}, {"X-Total-Count": "3"})], 2, 1),
    ([(statuses_page(ctx("a")), {"X-Total-Count": "0"})], 1, 1),
    ([(statuses_page(ctx("a")), {"X-Total-Count": "-4"})], 1, 1),
    ([(statuses_page(ctx("a")), {"X-Total-Count": "3"}), (statuses_page(ctx("b")), {}),
      (statuses_page(ctx("c")), {"X-Total-Count": "3"})], 2, 2),
    ([(statuses_page(), {"X-Total-Count": "9"})], 1, 0),
], ids=["total-reached", "no-count", "two-pages", "empty-later-page", "null-later-page", "missing-later-page",
        "count-zero", "count-negative", "count-gone-on-page-2", "empty-first-page"])
def test_status_paging(forgejo, client, pages, requested, count):
    response, queries = collect(forgejo, client, pages)
    assert len(json.loads(tool_text(response))) == count
    assert queries == [f"page={i + 1}" for i in range(requested)]


@pytest.mark.parametrize("pages,message", [
    ([(statuses_page(ctx("a")), {"X-Total-Count": "3a"})], NOT_STRUCTURED),
    ([(statuses_page(ctx("a")), {"X-Total-Count": ""})], NOT_STRUCTURED),
    ([(statuses_page(), {"X-Total-Count": "+-1"})], NOT_STRUCTURED),
    ([(statuses_page(ctx("a")), {"X-Total-Count": "2"}), (b"<html>", {"X-Total-Count": "2"})], NOT_STRUCTURED),
], ids=["count-with-letter", "count-empty", "count-two-signs", "second-page-not-json"])
def test_status_paging_faults_return_no_partial_list(forgejo, client, pages, message):
    response, _ = collect(forgejo, client, pages)
    assert error_of(response) == (-32603, message)


def test_status_failure_on_a_later_page(forgejo, client):
    forgejo.route("GET", f"{STATUS}?page=1", body=statuses_page(ctx("a")), headers={"X-Total-Count": "2"})
    forgejo.route("GET", f"{STATUS}?page=2", status=500, body={})
    assert error_of(client.call_tool("get_pull_request_commit_statuses", {**OR, "sha": "abc"})) == (
        -32603, "unexpected status code 500 Internal Server Error")


def test_statuses_sorted_by_context_bytes_keeping_arrival_order(forgejo, client):
    page1 = statuses_page(
        {"context": "b", "status": "failure", "description": "d", "target_url": "https://ci/b", "id": 4},
        {"context": "a", "status": "pending", "description": "first a"},
        {"context": "ä", "status": "warning"},
        {"context": "ab", "status": "error", "target_url": ""},
        {"status": None, "description": "no context 1"})
    page2 = statuses_page(
        {"context": "B", "status": "success"},
        {"context": "a", "description": "second a", "creator": {"login": "x"}},
        {"description": "no context 2", "context": None},
        {})
    response, _ = collect(forgejo, client, [(page1, {"X-Total-Count": "9"}), (page2, {"X-Total-Count": "9"})])

    def obj(context=None, description=None, status=None, target_url=None):
        return {"context": context, "description": description, "status": status, "target_url": target_url}
    expected = [obj(description="no context 1"), obj(description="no context 2"), obj(),
                obj("B", status="success"), obj("a", "first a", "pending"), obj("a", "second a"),
                obj("ab", status="error", target_url=""), obj("b", "d", "failure", "https://ci/b"),
                obj("ä", status="warning")]
    assert tool_text(response) == json.dumps(expected, indent=2, ensure_ascii=False)


# --- a diff of several megabytes comes back whole ---

def big_diff():
    lines = []
    for i in range(100000):
        lines.append(f"+line {i} \"quoted\" \\back\\slash\ttab ünïcødé 日本語 😀 \x01\x1f\r\n" if i % 7 == 0
                     else f"-{i:08d} {'x' * (i % 97)}\n")
    return ("diff --git a/big b/big\n" + "".join(lines)).encode("utf-8")


def test_large_diff_comes_back_byte_identical(forgejo, client):
    body = big_diff()
    assert len(body) > 4 * 1024 * 1024
    forgejo.route("GET", "/api/v1/repos/o/r/pulls/7.diff", body=body)
    text = tool_text(client.call_tool("get_pull_request_diff", PR7, timeout=60))
    assert text.encode("utf-8") == body


def test_large_diff_over_http_comes_back_byte_identical(tmp_path):
    from http_harness import HttpServer
    body = big_diff()
    with FakeForgejo() as fake:
        fake.route("GET", "/api/v1/repos/o/r/pulls/7.diff", body=body)
        with HttpServer(tmp_path, forgejo_host=fake.url) as server:
            session, _ = server.initialize()
            answer = server.call("tools/call", {"name": "get_pull_request_diff", "arguments": PR7}, session)
    assert answer["result"]["content"][0]["text"].encode("utf-8") == body
