"""The repository, contents, tag and wiki tools end to end: what goes on the wire, what comes back."""
import json
import os

import pytest

from fake_forgejo import FakeForgejo
from harness import SOURCE_DIR, StdioClient, isolated_env, nested, tool_text, write_keys
from tool_calls import (DELETE_REFUSAL, EDIT_REFUSAL, KEYS_NOTICE, NOT_STRUCTURED, TOKEN, call,  # noqa: F401
                        check_page_ends_and_faults, check_pages_in_order, client, compact, error_of,
                        failed_request_test, forgejo, host_key, is_broken_keys, refusal_test, schema_test, serve,
                        tier_test, wire_test, with_broken_keys)

REPO = {"id": 1, "name": "r", "full_name": "o/r"}
TAG = {"name": "v1", "id": "abc"}
OR = {"owner": "o", "repo": "r"}

EDIT_REPO_OPTION = [
    "allow_fast_forward_only_merge", "allow_manual_merge", "allow_merge_commits", "allow_rebase",
    "allow_rebase_explicit", "allow_rebase_update", "allow_squash_merge", "archived", "autodetect_manual_merge",
    "default_allow_maintainer_edit", "default_branch", "default_delete_branch_after_merge", "default_merge_style",
    "default_update_style", "description", "enable_prune", "external_tracker", "external_wiki",
    "globally_editable_wiki", "has_actions", "has_issues", "has_packages", "has_projects", "has_pull_requests",
    "has_releases", "has_wiki", "ignore_whitespace_conflicts", "internal_tracker", "mirror_interval", "name",
    "private", "template", "website", "wiki_branch"]
CREATE_REPO_OPTION = ["auto_init", "default_branch", "description", "gitignores", "issue_labels", "license", "name",
                      "object_format_name", "private", "readme", "template", "trust_model"]
MIGRATE_REPO_OPTIONS = [
    "auth_password", "auth_token", "auth_username", "clone_addr", "description", "issues", "labels", "lfs",
    "lfs_endpoint", "milestones", "mirror", "mirror_interval", "private", "pull_requests", "releases", "repo_name",
    "repo_owner", "service", "uid", "wiki"]
CREATE_TAG_OPTION = ["message", "tag_name", "target"]
ORDERS = ("name|id|newest|oldest|recentupdate|leastupdate|alphabetically|reversealphabetically|size|reversesize|"
          "gitsize|reversegitsize|lfssize|reverselfssize|moststars|feweststars|mostforks|fewestforks")


# (tool, arguments, answer, the request: method, raw path, query, compact body or None, expected text or None)
WIRE = [
    ("get_repo", OR, (200, REPO, None), ("GET", "/api/v1/repos/o/r", "", None), None),
    ("get_wiki_repo", {"owner": "ü ber", "repo": "a/b"}, (200, REPO, None),
     ("GET", "/api/v1/repos/%C3%BC%20ber/a%2Fb", "", None), None),
    ("edit_repo", {**OR, "org": "ignored"}, (200, REPO, None),
     ("PATCH", "/api/v1/repos/o/r", "", compact(EDIT_REPO_OPTION)), None),
    ("edit_repo", {**OR, "name": "new", "description": "", "private": False, "archived": None, "website": " w ",
                   "default_branch": "dev", "has_issues": True, "has_wiki": False, "has_pull_requests": True},
     (200, REPO, None),
     ("PATCH", "/api/v1/repos/o/r", "",
      compact(EDIT_REPO_OPTION, name="new", description="", private=False, website=" w ", default_branch="dev",
              has_issues=True, has_wiki=False, has_pull_requests=True)), None),
    ("fork_repo", OR, (202, REPO, None),
     ("POST", "/api/v1/repos/o/r/forks", "", '{"name":null,"organization":null}'), None),
    ("fork_repo", {**OR, "name": "mine", "organization": "team"}, (202, REPO, None),
     ("POST", "/api/v1/repos/o/r/forks", "", '{"name":"mine","organization":"team"}'), None),
    ("delete_repo", OR, (204, None, None), ("DELETE", "/api/v1/repos/o/r", "", None),
     '{\n  "deleted": true,\n  "owner": "o",\n  "repo": "r"\n}'),
    ("star_repo", OR, (204, None, None), ("PUT", "/api/v1/user/starred/o/r", "", None),
     '{\n  "owner": "o",\n  "repo": "r",\n  "starred": true\n}'),
    ("unstar_repo", OR, (204, None, None), ("DELETE", "/api/v1/user/starred/o/r", "", None),
     '{\n  "owner": "o",\n  "repo": "r",\n  "starred": false\n}'),
    ("create_org_repo", {"org": "acme", "name": "x"}, (201, REPO, None),
     ("POST", "/api/v1/orgs/acme/repos", "", compact(CREATE_REPO_OPTION, name="x")), None),
    ("create_org_repo", {"org": "", "name": "x", "auto_init": True, "gitignores": "C,Go"}, (201, REPO, None),
     ("POST", "/api/v1/orgs//repos", "", compact(CREATE_REPO_OPTION, name="x", auto_init=True, gitignores="C,Go")),
     None),
    ("create_user_repo", {"org": "ignored", "name": "x", "description": "d", "private": True, "default_branch": "b",
                          "readme": "Default", "license": "MIT"}, (201, REPO, None),
     ("POST", "/api/v1/user/repos", "",
      compact(CREATE_REPO_OPTION, name="x", description="d", private=True, default_branch="b", readme="Default",
              license="MIT")), None),
    ("migrate_repo", {"clone_addr": "https://elsewhere/x.git", "repo_name": "x"}, (201, REPO, None),
     ("POST", "/api/v1/repos/migrate", "",
      compact(MIGRATE_REPO_OPTIONS, clone_addr="https://elsewhere/x.git", repo_name="x")), None),
    ("migrate_repo", {"clone_addr": "c", "repo_name": "x", "repo_owner": "acme", "description": "d", "private": False,
                      "mirror": True, "auth_username": "u", "auth_password": "p", "auth_token": "t"},
     (201, REPO, None),
     ("POST", "/api/v1/repos/migrate", "",
      compact(MIGRATE_REPO_OPTIONS, clone_addr="c", repo_name="x", repo_owner="acme", description="d",
              private=False, mirror=True, auth_username="u", auth_password="p", auth_token="t")), None),
    ("list_my_repos", {}, (200, [], None), ("GET", "/api/v1/user/repos", "page=1&limit=50", None), "[]"),
    ("list_my_repos", {"page": 0, "order_by": "MostStars"}, (200, [REPO], None),
     ("GET", "/api/v1/user/repos", "order_by=moststars&page=0&limit=50", None), None),
    ("list_my_repos", {"page": 3, "order_by": "gitsize"}, (200, [], None),
     ("GET", "/api/v1/user/repos", "order_by=gitsize&page=3&limit=50", None), "[]"),
    ("list_my_starred", {}, (200, [REPO], None), ("GET", "/api/v1/user/starred", "page=1&limit=50", None), None),
    ("list_my_starred", {"page": 0}, (200, [], None), ("GET", "/api/v1/user/starred", "page=0&limit=50", None), "[]"),
    ("list_repo_contents", OR, (200, [], None), ("GET", "/api/v1/repos/o/r/contents", "", None), "[]"),
    ("list_repo_contents", {**OR, "ref": ""}, (200, [], None), ("GET", "/api/v1/repos/o/r/contents", "ref=", None),
     "[]"),
    ("list_repo_contents", {**OR, "ref": "feature/x y"}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/contents", "ref=feature%2Fx+y", None), "[]"),
    ("get_raw_file", {**OR, "filepath": "docs/guide.md"}, (200, b"# Guide\n", None),
     ("GET", "/api/v1/repos/o/r/raw/docs%2Fguide.md", "", None), "# Guide\n"),
    ("get_raw_file", {**OR, "filepath": "a b.txt", "ref": "v1"}, (200, b"x", None),
     ("GET", "/api/v1/repos/o/r/raw/a%20b.txt", "ref=v1", None), "x"),
    ("get_raw_file", {**OR, "filepath": "rel-1.2_x~y"}, (200, b"", None),
     ("GET", "/api/v1/repos/o/r/raw/rel-1.2_x~y", "", None), ""),
    ("list_tags", OR, (200, [], None), ("GET", "/api/v1/repos/o/r/tags", "page=1&limit=20", None), "[]"),
    ("list_tags", {**OR, "page": 0}, (200, [], None), ("GET", "/api/v1/repos/o/r/tags", "page=0&limit=20", None),
     "[]"),
    ("list_tags", {**OR, "page": 3}, (200, [TAG], None), ("GET", "/api/v1/repos/o/r/tags", "page=3&limit=20", None),
     None),
    ("get_tag", {**OR, "name": "release/1"}, (200, TAG, None), ("GET", "/api/v1/repos/o/r/tags/release%2F1", "", None),
     None),
    ("create_tag", {**OR, "tag_name": "v1"}, (201, TAG, None),
     ("POST", "/api/v1/repos/o/r/tags", "", '{"message":null,"tag_name":"v1","target":null}'), None),
    ("create_tag", {**OR, "tag_name": "v2", "target": "main", "message": ""}, (201, TAG, None),
     ("POST", "/api/v1/repos/o/r/tags", "", '{"message":"","tag_name":"v2","target":"main"}'), None),
    ("delete_tag", {**OR, "name": "release-1"}, (204, None, None),
     ("DELETE", "/api/v1/repos/o/r/tags/release-1", "", None), '{\n  "deleted": true,\n  "name": "release-1"\n}'),
    ("list_wiki_pages", OR, (200, [], {"X-Total-Count": "0"}), ("GET", "/api/v1/repos/o/r/wiki/pages", "", None),
     "[]"),
    ("get_wiki_page", {**OR, "page": "Getting Started"}, (200, {"title": "Getting Started"}, None),
     ("GET", "/api/v1/repos/o/r/wiki/page/Getting%20Started", "", None), None),
    ("get_wiki_page", {**OR, "page": "dir/page"}, (200, {}, None),
     ("GET", "/api/v1/repos/o/r/wiki/page/dir%2Fpage", "", None), None),
]


test_request_on_the_wire = wire_test(WIRE)


WIKI = ("list_wiki_pages", {"owner": "o", "repo": "w"}, "/api/v1/repos/o/w/wiki/pages")


def test_every_wiki_page_is_fetched_in_order(forgejo, client):
    check_pages_in_order(forgejo, client, *WIKI, key="title", kind=str)


def test_wiki_listing_stops_at_an_empty_page_and_fails_without_a_count(forgejo, client):
    check_page_ends_and_faults(forgejo, client, *WIKI, key="title", kind=str)


def test_answers_at_the_nesting_bound_and_at_the_range_ends_are_taken(forgejo, client):
    # The answer object plus 127 levels below one member makes 128.
    forgejo.route("GET", "/api/v1/repos/o/deep", body=('{"id":%d,"x":%s,"topics":[]}' % (2**63 - 1, nested(127))).encode())
    shown = json.loads(tool_text(client.call_tool("get_repo", {"owner": "o", "repo": "deep"})))
    assert shown["id"] == 2**63 - 1 and shown["topics"] == [] and "x" not in shown
    forgejo.route("GET", "/api/v1/repos/o/low", body={"id": -2**63})
    assert json.loads(tool_text(client.call_tool("get_repo", {"owner": "o", "repo": "low"})))["id"] == -2**63


def test_get_repo_and_get_wiki_repo_answer_alike(forgejo, client):
    forgejo.route("GET", "/api/v1/repos/o/same", body={"id": 9, "ssh_url": "git@h:o/same.git"})
    a = tool_text(client.call_tool("get_repo", {"owner": "o", "repo": "same"}))
    b = tool_text(client.call_tool("get_wiki_repo", {"owner": "o", "repo": "same"}))
    assert a == b and json.loads(a)["ssh_url"] == "ssh://git@h/o/same.git"


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 404, {"message": "repo gone"}, "not found: repo gone"),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 404, {}, "not found"),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 404, b"<html>", NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 500, {"message": "boom"},
     "unexpected status code 500 Internal Server Error"),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, [], NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, {"html_url": "no url"}, NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, {"default_merge_style": "octopus"}, NOT_STRUCTURED),
    # Nesting past the bound, in a member the record drops and in an error record.
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, ('{"id":1,"x":%s}' % nested(128)).encode(), NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, ('{"id":1,"x":%s}' % nested(100_000)).encode(), NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, ('{"id":1,"x":%s' % nested(2_000_000, False)).encode(),
     NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 404, ('{"message":%s}' % nested(20_000)).encode(), NOT_STRUCTURED),
    # Values the record's types do not hold: a signed 64-bit id past its range, null inside a typed list.
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, {"id": 2**63}, NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, {"id": 2**64 - 1}, NOT_STRUCTURED),
    ("get_repo", OR, "GET", "/api/v1/repos/o/r", 200, {"topics": ["a", None]}, NOT_STRUCTURED),
    ("list_tags", OR, "GET", "/api/v1/repos/o/r/tags", 200, [TAG, None], NOT_STRUCTURED),
    ("get_wiki_repo", OR, "GET", "/api/v1/repos/o/r", 403, {"message": "x"}, "unexpected status code 403 Forbidden"),
    ("edit_repo", OR, "PATCH", "/api/v1/repos/o/r", 403, {"message": "no"}, "access denied: no"),
    ("edit_repo", OR, "PATCH", "/api/v1/repos/o/r", 422, {"message": "bad name"}, "validation failed: bad name"),
    ("edit_repo", OR, "PATCH", "/api/v1/repos/o/r", 409, {}, "unexpected status code 409 Conflict"),
    ("fork_repo", OR, "POST", "/api/v1/repos/o/r/forks", 409, {"message": "exists"}, "status code 409 Conflict"),
    ("fork_repo", OR, "POST", "/api/v1/repos/o/r/forks", 413, {}, "status code 413 Payload Too Large"),
    ("fork_repo", OR, "POST", "/api/v1/repos/o/r/forks", 200, REPO, "unexpected status code 200 OK"),
    ("delete_repo", OR, "DELETE", "/api/v1/repos/o/r", 403, {"message": "owner only"}, "access denied: owner only"),
    ("delete_repo", OR, "DELETE", "/api/v1/repos/o/r", 200, {}, "unexpected status code 200 OK"),
    ("star_repo", OR, "PUT", "/api/v1/user/starred/o/r", 401, {"message": "token is required"},
     "unauthorized: token is required"),
    ("unstar_repo", OR, "DELETE", "/api/v1/user/starred/o/r", 404, {}, "not found"),
    ("create_org_repo", {"org": "a", "name": "x"}, "POST", "/api/v1/orgs/a/repos", 409, {},
     "unexpected status code 409 Conflict"),
    ("create_org_repo", {"org": "a", "name": "x"}, "POST", "/api/v1/orgs/a/repos", 422, {},
     "unexpected status code 422 Unprocessable Entity"),
    ("create_org_repo", {"org": "a", "name": "x"}, "POST", "/api/v1/orgs/a/repos", 400, {"message": "m"},
     "api error: m"),
    ("create_user_repo", {"name": "x"}, "POST", "/api/v1/user/repos", 409, {"message": "m"},
     "status code 409 Conflict"),
    ("create_user_repo", {"name": "x"}, "POST", "/api/v1/user/repos", 422, {"message": "m"}, "validation failed: m"),
    ("migrate_repo", {"clone_addr": "c", "repo_name": "x"}, "POST", "/api/v1/repos/migrate", 409, {},
     "status code 409 Conflict"),
    ("migrate_repo", {"clone_addr": "c", "repo_name": "x"}, "POST", "/api/v1/repos/migrate", 404, {},
     "unexpected status code 404 Not Found"),
    ("list_my_repos", {}, "GET", "/api/v1/user/repos", 422, {"message": "m"}, "validation failed: m"),
    ("list_my_repos", {}, "GET", "/api/v1/user/repos", 404, {}, "unexpected status code 404 Not Found"),
    ("list_my_starred", {}, "GET", "/api/v1/user/starred", 401, {}, "unauthorized"),
    ("list_repo_contents", OR, "GET", "/api/v1/repos/o/r/contents", 404, {"message": "ref"}, "not found: ref"),
    ("list_repo_contents", OR, "GET", "/api/v1/repos/o/r/contents", 200, {"name": "not a list"}, NOT_STRUCTURED),
    ("get_raw_file", {**OR, "filepath": "f"}, "GET", "/api/v1/repos/o/r/raw/f", 404, b"not json", NOT_STRUCTURED),
    ("get_raw_file", {**OR, "filepath": "f"}, "GET", "/api/v1/repos/o/r/raw/f", 401, {}, "unexpected status code 401 Unauthorized"),
    ("list_tags", OR, "GET", "/api/v1/repos/o/r/tags", 405, {}, "unexpected status code 405 Method Not Allowed"),
    ("get_tag", {**OR, "name": "v"}, "GET", "/api/v1/repos/o/r/tags/v", 404, {"message": "no tag"}, "not found: no tag"),
    ("create_tag", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/tags", 405, {"message": "m"},
     "status code 405 Method Not Allowed"),
    ("create_tag", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/tags", 409, {}, "status code 409 Conflict"),
    ("create_tag", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/tags", 423, {"message": "archived"},
     "repo archived: archived"),
    ("create_tag", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/tags", 200, TAG, "unexpected status code 200 OK"),
    ("delete_tag", {**OR, "name": "v"}, "DELETE", "/api/v1/repos/o/r/tags/v", 413, {},
     "unexpected status code 413 Payload Too Large"),
    ("delete_tag", {**OR, "name": "v"}, "DELETE", "/api/v1/repos/o/r/tags/v", 422, {"message": "protected"},
     "validation failed: protected"),
    ("get_wiki_page", {**OR, "page": "p"}, "GET", "/api/v1/repos/o/r/wiki/page/p", 404, {}, "not found"),
    ("get_wiki_page", {**OR, "page": "p"}, "GET", "/api/v1/repos/o/r/wiki/page/p", 200, {"html_url": "::"},
     NOT_STRUCTURED),
]


test_failed_request_texts = failed_request_test(FAILURES)


@pytest.mark.parametrize("tool,path", [("list_my_repos", "/api/v1/user/repos"),
                                       ("list_my_starred", "/api/v1/user/starred")])
def test_own_listings_need_no_count_but_refuse_a_bad_one(forgejo, client, tool, path):
    for count, expected in (("12", "[]"), ("many", None)):
        response, _ = call(forgejo, client, tool, {}, "GET", path, body=[], headers={"X-Total-Count": count})
        if expected is None:
            assert error_of(response) == (-32603, NOT_STRUCTURED)
        else:
            assert tool_text(response) == expected


# Refusals of the tools themselves and of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("create_org_repo", {"name": "x"}, -32600, "`org` is required for create_org_repo"),
    ("create_org_repo", {"org": None, "name": "x"}, -32600, "`org` is required for create_org_repo"),
    ("list_my_repos", {"order_by": "stars"}, -32600, "unknown order_by `stars`; expected one of " + ORDERS),
    ("list_my_repos", {"order_by": " Name"}, -32600, "unknown order_by ` Name`; expected one of " + ORDERS),
    ("get_repo", {"owner": "..", "repo": "r"}, -32600, 'invalid `owner`: ".." cannot be used as a path segment'),
    ("star_repo", {"owner": "o", "repo": "."}, -32600, 'invalid `repo`: "." cannot be used as a path segment'),
    ("get_raw_file", {**OR, "filepath": ".."}, -32600, 'invalid `filepath`: ".." cannot be used as a path segment'),
    ("get_tag", {**OR, "name": "."}, -32600, 'invalid `name`: "." cannot be used as a path segment'),
    ("delete_tag", {**OR, "name": ".."}, -32600, 'invalid `name`: ".." cannot be used as a path segment'),
    ("get_wiki_page", {**OR, "page": ".."}, -32600, 'invalid `page`: ".." cannot be used as a path segment'),
    ("create_org_repo", {"org": "..", "name": "x"}, -32600, 'invalid `org`: ".." cannot be used as a path segment'),
    ("get_repo", {"repo": "r"}, -32602, "failed to deserialize parameters: missing field `owner`"),
    ("get_repo", {"Owner": "o", "repo": "r"}, -32602, "failed to deserialize parameters: missing field `owner`"),
    ("edit_repo", {**OR, "private": "yes"}, -32602,
     'failed to deserialize parameters: invalid type: string "yes", expected a boolean'),
    ("migrate_repo", {}, -32602, "failed to deserialize parameters: missing field `clone_addr`"),
    ("get_wiki_page", OR, -32602, "failed to deserialize parameters: missing field `page`"),
    ("get_raw_file", OR, -32602, "failed to deserialize parameters: missing field `filepath`"),
    ("create_tag", OR, -32602, "failed to deserialize parameters: missing field `tag_name`"),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


EDIT_TOOLS = [("edit_repo", OR), ("fork_repo", OR), ("star_repo", OR), ("unstar_repo", OR),
              ("create_org_repo", {"name": "x"}), ("create_user_repo", {"name": "x"}),
              ("migrate_repo", {"clone_addr": "c", "repo_name": "x", "auth_password": "p"}),
              ("create_tag", {**OR, "tag_name": "v"})]
DELETE_TOOLS = [("delete_repo", OR), ("delete_tag", {**OR, "name": "v"})]

test_tier_refusal_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS)


def test_without_keys_no_authorization_and_the_notice(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        with serve(tmp_path, forgejo, keys=False) as c:
            tool_text(c.call_tool("get_repo", OR))
            tool_text(c.call_tool("get_repo", OR))
            status, stderr = c.close()
        sent = forgejo.requests
    assert [r.header("Authorization") for r in sent] == [None, None]
    assert stderr.count(KEYS_NOTICE) == 2
    assert status == 0


def test_credentials_in_the_host_setting_never_travel(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        forgejo.route("POST", "/login/oauth/access_token",
                      body={"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600})
        env = isolated_env(tmp_path, forgejo_host=f"http://user:hunter2@127.0.0.1:{forgejo.port}")
        with StdioClient(env) as c:  # no login: no authorization at all
            tool_text(c.call_tool("get_repo", OR))
            c.close()
        write_keys(tmp_path, {"hosts": {host_key(forgejo): {
            "type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r",
            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})
        config = os.path.join(env["XDG_CONFIG_HOME"], "keltool")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "client_ids"), "w") as f:
            f.write(f"{host_key(forgejo)} 00000000-0000-4000-8000-000000000000\n")
        with StdioClient(env) as c:  # an expired login: the token request and the call carry only the token
            tool_text(c.call_tool("get_repo", OR))
            c.close()
        sent = forgejo.requests
    assert [(r.path, r.header("Authorization")) for r in sent] == [
        ("/api/v1/repos/o/r", None), ("/login/oauth/access_token", None), ("/api/v1/repos/o/r", "token fresh")]


def readme_section(title):
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_the_readme_login_and_client_ids_work_as_written(tmp_path):
    """A new user copies the README's keys.json and client_ids line, with their own host key in place."""
    section = readme_section("Logging in")
    block, after = section.split("```json\n", 1)[1].split("```", 1)
    keys = json.loads(block)
    [(example_host, login)] = keys["hosts"].items()
    [ids_line] = [line.strip() for line in after.splitlines() if line.startswith("    ") and example_host in line]
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        forgejo.route("POST", "/login/oauth/access_token",
                      body={"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600})
        write_keys(tmp_path, json.dumps(keys).replace(example_host, host_key(forgejo)))
        with serve(tmp_path, forgejo, keys=False) as c:
            tool_text(c.call_tool("get_repo", OR))
            c.close()
        # An expired OAuth login of the form kel writes, refreshed with the client id named as the README shows.
        write_keys(tmp_path, {"hosts": {host_key(forgejo): {
            "type": "OAuth", "name": "n", "token": "old", "refresh_token": "r",
            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})
        config = os.path.join(str(tmp_path), ".config", "keltool")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "client_ids"), "w") as f:
            f.write(ids_line.replace(example_host, host_key(forgejo)) + "\n")
        with serve(tmp_path, forgejo, keys=False) as c:
            tool_text(c.call_tool("get_repo", OR))
            c.close()
        sent = forgejo.requests
    assert [(r.path, r.header("Authorization")) for r in sent] == [
        ("/api/v1/repos/o/r", "token " + login["token"]), ("/login/oauth/access_token", None),
        ("/api/v1/repos/o/r", "token fresh")]


def test_bad_order_with_broken_keys_reports_the_credentials(tmp_path):
    [answer] = with_broken_keys(tmp_path, [("list_my_repos", {"order_by": "stars"})])
    assert is_broken_keys(answer)


def test_login_for_another_host_is_not_used(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body=REPO)
        write_keys(tmp_path, {"hosts": {"elsewhere.example": {"type": "Application", "name": "n", "token": "x"},
                                        host_key(forgejo) + "/": {"type": "Application", "name": "n", "token": "y"}}})
        with serve(tmp_path, forgejo, keys=False) as c:
            tool_text(c.call_tool("get_repo", OR))
            c.close()
        assert forgejo.requests[0].header("Authorization") is None


SECRETS = ("hunter2-migration-password", "glpat-migration-token-0042")


def test_migration_credentials_stay_out_of_errors_and_logs(tmp_path):
    """The source host's password and token travel in the body only: never in an error text or a log line."""
    password, token = SECRETS
    args = {"clone_addr": "https://src.example/x.git", "repo_name": "x", "auth_username": "u",
            "auth_password": password, "auth_token": token}
    with FakeForgejo() as forgejo:
        forgejo.route("POST", "/api/v1/repos/migrate", status=422,
                      body={"message": f"could not authenticate with password {password} or token {token}"})
        with serve(tmp_path, forgejo, extra_env={"SPDLOG_LEVEL": "trace"}) as c:
            failed = error_of(c.call_tool("migrate_repo", args))
            forgejo.route("POST", "/api/v1/repos/migrate", status=201, body=REPO)
            tool_text(c.call_tool("migrate_repo", args))
            undecodable = [error_of(c.call_tool("migrate_repo", {**args, key: 90210417}))
                           for key in ("auth_password", "auth_token")]
            status, stderr = c.close()
        sent = [r.json() for r in forgejo.requests]
    assert sent[1]["auth_password"] == password and sent[1]["auth_token"] == token
    assert failed[0] == -32603 and failed[1].startswith("validation failed: could not authenticate with password ")
    for code, message in undecodable:
        assert code == -32602 and message.startswith("failed to deserialize parameters: invalid type: ")
        assert "90210417" not in message
    for secret in SECRETS:
        assert secret not in failed[1]
        assert secret not in stderr
    assert "90210417" not in stderr
    assert status == 0


def test_a_short_migration_secret_leaves_our_own_wording_whole(forgejo, client):
    """Only Forgejo's quoted message is searched: a one-letter password cannot break the text we write."""
    forgejo.route("POST", "/api/v1/repos/migrate", status=422, body={"message": "bad password a"})
    answer = client.call_tool("migrate_repo", {"clone_addr": "c", "repo_name": "x", "auth_password": "a"})
    assert error_of(answer) == (-32603, "validation failed: b<redacted>d p<redacted>ssword <redacted>")


# tool -> (required arguments in order, optional arguments); the tier word in the description must match the gate.
SCHEMAS = {
    "get_repo": (["owner", "repo"], []),
    "get_wiki_repo": (["owner", "repo"], []),
    "edit_repo": (["owner", "repo"], ["archived", "default_branch", "description", "has_issues", "has_pull_requests",
                                      "has_wiki", "name", "private", "website"]),
    "fork_repo": (["owner", "repo"], ["name", "organization"]),
    "delete_repo": (["owner", "repo"], []),
    "star_repo": (["owner", "repo"], []),
    "unstar_repo": (["owner", "repo"], []),
    "create_org_repo": (["name"], ["auto_init", "default_branch", "description", "gitignores", "license", "org",
                                   "private", "readme"]),
    "create_user_repo": (["name"], ["auto_init", "default_branch", "description", "gitignores", "license", "org",
                                    "private", "readme"]),
    "migrate_repo": (["clone_addr", "repo_name"], ["auth_password", "auth_token", "auth_username", "description",
                                                   "mirror", "private", "repo_owner"]),
    "list_my_repos": ([], ["order_by", "page"]),
    "list_my_starred": ([], ["page"]),
    "list_repo_contents": (["owner", "repo"], ["ref"]),
    "get_raw_file": (["owner", "repo", "filepath"], ["ref"]),
    "list_tags": (["owner", "repo"], ["page"]),
    "get_tag": (["owner", "repo", "name"], []),
    "create_tag": (["owner", "repo", "tag_name"], ["message", "target"]),
    "delete_tag": (["owner", "repo", "name"], []),
    "list_wiki_pages": (["owner", "repo"], []),
    "get_wiki_page": (["owner", "repo", "page"], []),
}

test_schemas_and_tier_words = schema_test(SCHEMAS, EDIT_TOOLS, DELETE_TOOLS)
