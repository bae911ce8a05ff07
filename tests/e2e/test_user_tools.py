"""The user and account tools end to end: lookups, follows and blocks, settings, e-mail addresses, SSH and GPG
keys. What goes on the wire, what comes back, and what is refused before anything is sent."""
import json

import pytest

from fake_forgejo import FakeForgejo
from harness import tool_text
from tool_calls import (NOT_STRUCTURED, ack, answer, call, check_page_ends_and_faults,  # noqa: F401
                        check_pages_in_order, client, compact, error_of, failed_request_test, fixture, fixture_text,
                        forgejo, is_broken_keys, pretty, record, refusal_test, schema_test, serve, tier_test, wire_test,
                        with_broken_keys)

USER = {"id": 9, "login": "zoe"}
REPO = {"id": 1, "name": "r", "full_name": "o/r"}
ORG = {"id": 3, "name": "acme"}
SSH_KEY = {"id": 12, "title": "laptop", "key": "ssh-ed25519 AAA"}
GPG_KEY = {"id": 3, "key_id": "3AA5C34371567BD2"}
NO_COUNT_NEEDED = None
COUNT_0 = {"X-Total-Count": "0"}

USER_SETTINGS_OPTIONS = ["description", "diff_view_style", "enable_repo_unit_hints", "full_name", "hide_activity",
                         "hide_email", "hide_pronouns", "language", "location", "pronouns", "theme", "website"]
CREATE_KEY_OPTION = ["key", "read_only", "title"]
CREATE_GPG_KEY_OPTION = ["armored_public_key", "armored_signature"]
VERIFY_GPG_KEY_OPTION = ["armored_signature", "key_id"]
SORTS = "oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate"
ARMORED = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxsBN\n-----END PGP PUBLIC KEY BLOCK-----\n"


# (tool, arguments, answer: status, body, headers; the request: method, raw path, query, compact body or None;
#  expected text or None)
WIRE = [
    ("whoami", {}, (200, USER, None), ("GET", "/api/v1/user", "", None), None),
    ("whoami", {"username": "other", "id": "x", "page": [1]}, (200, USER, None), ("GET", "/api/v1/user", "", None),
     None),
    ("search_users", {}, (200, {"data": [], "ok": True}, None), ("GET", "/api/v1/users/search", "", None),
     '{\n  "data": [],\n  "ok": true\n}'),
    ("search_users", {"q": "", "uid": -3, "sort": "NeWEst"}, (200, {"ok": True}, None),
     ("GET", "/api/v1/users/search", "q=&uid=-3&sort=newest", None), '{\n  "data": null,\n  "ok": true\n}'),
    ("search_users", {"sort": "leastupdate", "q": "a b/ü&c"}, (200, {"data": [USER], "ok": True}, None),
     ("GET", "/api/v1/users/search", "q=a+b%2F%C3%BC%26c&sort=leastupdate", None), None),
    ("search_users", {"uid": 0, "q": None, "sort": None}, (200, {"data": [], "ok": False}, None),
     ("GET", "/api/v1/users/search", "uid=0", None), None),
    ("get_user", {"username": "zoe"}, (200, USER, None), ("GET", "/api/v1/users/zoe", "", None), None),
    ("get_user", {"username": "a/b c*"}, (200, USER, None), ("GET", "/api/v1/users/a%2Fb%20c%2A", "", None), None),
    ("list_user_following", {"username": "zoe"}, (200, [], COUNT_0),
     ("GET", "/api/v1/users/zoe/following", "", None), "[]"),
    ("list_my_following", {}, (200, [], COUNT_0), ("GET", "/api/v1/user/following", "", None), "[]"),
    ("list_user_followers", {"username": "a/b"}, (200, [], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/a%2Fb/followers", "", None), "[]"),
    ("list_user_followers", {"username": "zoe"}, (200, [USER, USER], {"X-Total-Count": "90"}),
     ("GET", "/api/v1/users/zoe/followers", "", None), None),
    ("list_my_followers", {}, (200, [USER], NO_COUNT_NEEDED), ("GET", "/api/v1/user/followers", "", None), None),
    ("list_user_starred", {"username": "zoe"}, (200, [], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/zoe/starred", "page=1&limit=50", None), "[]"),
    ("list_user_starred", {"username": "zoe", "page": 0}, (200, [REPO], {"X-Total-Count": "1"}),
     ("GET", "/api/v1/users/zoe/starred", "page=0&limit=50", None), None),
    ("list_user_repos", {"username": "zoe"}, (200, [], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/zoe/repos", "page=1&limit=50", None), "[]"),
    ("list_user_repos", {"username": "a/b", "page": 4294967295}, (200, [REPO], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/a%2Fb/repos", "page=4294967295&limit=50", None), None),
    ("list_user_orgs", {"username": "zoe"}, (200, [], NO_COUNT_NEEDED), ("GET", "/api/v1/users/zoe/orgs", "", None),
     "[]"),
    ("list_my_orgs_for_user", {"username": "ignored"}, (200, [ORG], NO_COUNT_NEEDED),
     ("GET", "/api/v1/user/orgs", "", None), None),
    ("list_user_activity", {"username": "zoe"}, (200, [], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/zoe/activities/feeds", "", None), "[]"),
    ("list_user_activity", {"username": "zoe", "only_performed_by": False}, (200, [], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/zoe/activities/feeds", "only-performed-by=false", None), "[]"),
    ("list_user_activity", {"username": "zoe", "date": "2024-02-29", "only_performed_by": True},
     (200, [], {"X-Total-Count": "0"}),
     ("GET", "/api/v1/users/zoe/activities/feeds", "only-performed-by=true&date=2024-02-29", None), "[]"),
    ("list_user_activity", {"username": "zoe", "date": "2000-02-29"}, (200, [], NO_COUNT_NEEDED),
     ("GET", "/api/v1/users/zoe/activities/feeds", "date=2000-02-29", None), "[]"),
    ("list_my_ssh_keys", {}, (200, [], COUNT_0), ("GET", "/api/v1/user/keys", "", None), "[]"),
    ("get_ssh_key", {"id": 12}, (200, SSH_KEY, None), ("GET", "/api/v1/user/keys/12", "", None), None),
    ("get_ssh_key", {"id": -1}, (200, SSH_KEY, None), ("GET", "/api/v1/user/keys/-1", "", None), None),
    ("list_my_gpg_keys", {}, (200, [], COUNT_0), ("GET", "/api/v1/user/gpg_keys", "", None), "[]"),
    ("get_gpg_key", {"id": -1}, (200, GPG_KEY, None), ("GET", "/api/v1/user/gpg_keys/-1", "", None), None),
    ("get_gpg_key", {"id": 9223372036854775807}, (200, GPG_KEY, None),
     ("GET", "/api/v1/user/gpg_keys/9223372036854775807", "", None), None),
    ("get_gpg_verification_token", {}, (200, b"c0ffee\n", None), ("GET", "/api/v1/user/gpg_key_token", "", None),
     '{\n  "token": "c0ffee\\n"\n}'),
    ("get_gpg_verification_token", {"id": 1}, (200, b'"quoted" \xc3\xbc ', None),
     ("GET", "/api/v1/user/gpg_key_token", "", None), '{\n  "token": "\\"quoted\\" ü "\n}'),
    ("get_gpg_verification_token", {}, (200, b"", None), ("GET", "/api/v1/user/gpg_key_token", "", None),
     '{\n  "token": ""\n}'),
    ("follow_user", {"username": "zoe"}, (204, None, None), ("PUT", "/api/v1/user/following/zoe", "", None),
     ack(followed=True, username="zoe")),
    ("unfollow_user", {"username": "a/b"}, (204, None, None), ("DELETE", "/api/v1/user/following/a%2Fb", "", None),
     ack(followed=False, username="a/b")),
    ("block_user", {"username": "Zoë"}, (204, None, None), ("PUT", "/api/v1/user/block/Zo%C3%AB", "", None),
     ack(blocked=True, username="Zoë")),
    ("unblock_user", {"username": "a/b"}, (204, None, None), ("PUT", "/api/v1/user/unblock/a%2Fb", "", None),
     ack(blocked=False, username="a/b")),
    ("update_user_settings", {}, (200, {"theme": "forgejo-auto"}, None),
     ("PATCH", "/api/v1/user/settings", "", compact(USER_SETTINGS_OPTIONS)), None),
    ("update_user_settings", {"hide_email": False, "full_name": "", "theme": "Not-A-Theme", "language": " de ",
                              "diff_view_style": "sideways", "unknown_setting": True, "username": "x"},
     (200, {}, None),
     ("PATCH", "/api/v1/user/settings", "",
      compact(USER_SETTINGS_OPTIONS, hide_email=False, full_name="", theme="Not-A-Theme", language=" de ",
              diff_view_style="sideways")), None),
    ("update_user_settings", {"full_name": "Zoë", "description": "d", "website": "w", "location": "l",
                              "language": "tr", "theme": "t", "diff_view_style": "unified", "hide_email": True,
                              "hide_activity": False, "hide_pronouns": True, "pronouns": "she/her",
                              "enable_repo_unit_hints": False},
     (200, {}, None),
     ("PATCH", "/api/v1/user/settings", "",
      compact(USER_SETTINGS_OPTIONS, full_name="Zoë", description="d", website="w", location="l", language="tr",
              theme="t", diff_view_style="unified", hide_email=True, hide_activity=False, hide_pronouns=True,
              pronouns="she/her", enable_repo_unit_hints=False)), None),
    ("add_email", {"emails": []}, (201, [], None), ("POST", "/api/v1/user/emails", "", '{"emails":[]}'), "[]"),
    ("add_email", {"emails": ["B@x.example", " not an address "]}, (201, [{"email": "b@x.example"}], None),
     ("POST", "/api/v1/user/emails", "", '{"emails":["B@x.example"," not an address "]}'), None),
    ("delete_email", {"emails": ["B@x.example", "b@x.example", "B@x.example"]}, (204, None, None),
     ("DELETE", "/api/v1/user/emails", "", '{"emails":["B@x.example","b@x.example","B@x.example"]}'),
     ack(deleted=True, emails=["B@x.example", "b@x.example", "B@x.example"])),
    ("delete_email", {"emails": []}, (204, None, None), ("DELETE", "/api/v1/user/emails", "", '{"emails":[]}'),
     '{\n  "deleted": true,\n  "emails": []\n}'),
    ("upload_ssh_key", {"title": "laptop", "key": "ssh-ed25519 AAA"}, (201, SSH_KEY, None),
     ("POST", "/api/v1/user/keys", "", compact(CREATE_KEY_OPTION, title="laptop", key="ssh-ed25519 AAA")), None),
    ("upload_ssh_key", {"title": "", "key": " ", "read_only": False}, (201, SSH_KEY, None),
     ("POST", "/api/v1/user/keys", "", compact(CREATE_KEY_OPTION, title="", key=" ", read_only=False)), None),
    ("upload_ssh_key", {"title": "t", "key": "k", "read_only": True}, (201, SSH_KEY, None),
     ("POST", "/api/v1/user/keys", "", compact(CREATE_KEY_OPTION, title="t", key="k", read_only=True)), None),
    ("delete_ssh_key", {"id": 12}, (204, None, None), ("DELETE", "/api/v1/user/keys/12", "", None),
     '{\n  "deleted": true,\n  "id": 12\n}'),
    ("upload_gpg_key", {"armored_public_key": ARMORED}, (201, GPG_KEY, None),
     ("POST", "/api/v1/user/gpg_keys", "", compact(CREATE_GPG_KEY_OPTION, armored_public_key=ARMORED)), None),
    ("upload_gpg_key", {"armored_public_key": "", "armored_signature": "sig\n"}, (201, GPG_KEY, None),
     ("POST", "/api/v1/user/gpg_keys", "",
      compact(CREATE_GPG_KEY_OPTION, armored_public_key="", armored_signature="sig\n")), None),
    ("verify_gpg_key", {"key_id": "3AA5C34371567BD2", "armored_signature": "sig"}, (201, GPG_KEY, None),
     ("POST", "/api/v1/user/gpg_key_verify", "",
      '{"armored_signature":"sig","key_id":"3AA5C34371567BD2"}'), None),
    ("verify_gpg_key", {"key_id": " x "}, (201, GPG_KEY, None),
     ("POST", "/api/v1/user/gpg_key_verify", "", compact(VERIFY_GPG_KEY_OPTION, key_id=" x ")), None),
    ("delete_gpg_key", {"id": 42}, (204, None, None), ("DELETE", "/api/v1/user/gpg_keys/42", "", None),
     '{\n  "deleted": true,\n  "id": 42\n}'),
    ("delete_gpg_key", {"id": -7}, (204, None, None), ("DELETE", "/api/v1/user/gpg_keys/-7", "", None),
     '{\n  "deleted": true,\n  "id": -7\n}'),
]


test_request_on_the_wire = wire_test(WIRE)


EVERY_PAGE = [("list_user_following", {"username": "zoe"}, "/api/v1/users/zoe/following"),
              ("list_my_following", {}, "/api/v1/user/following"),
              ("list_my_ssh_keys", {}, "/api/v1/user/keys"),
              ("list_my_gpg_keys", {}, "/api/v1/user/gpg_keys")]


@pytest.mark.parametrize("tool,args,path", EVERY_PAGE, ids=[c[0] for c in EVERY_PAGE])
def test_every_page_in_order_then_stop(forgejo, client, tool, args, path):
    check_pages_in_order(forgejo, client, tool, args, path)
    check_page_ends_and_faults(forgejo, client, tool, args, path)


def test_followers_lists_take_only_the_first_page(forgejo, client):
    for tool, args, path in (("list_user_followers", {"username": "zoe"}, "/api/v1/users/zoe/followers"),
                             ("list_my_followers", {}, "/api/v1/user/followers")):
        response, sent = call(forgejo, client, tool, args, "GET", path, body=[{"id": 1}],
                              headers={"X-Total-Count": "500"})
        assert len(json.loads(tool_text(response))) == 1
        assert [r.query for r in sent] == [""]


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("whoami", {}, "GET", "/api/v1/user", 401, {"message": "token is required"}, "unauthorized: token is required"),
    ("whoami", {}, "GET", "/api/v1/user", 404, {}, "unexpected status code 404 Not Found"),
    ("whoami", {}, "GET", "/api/v1/user", 200, [USER], NOT_STRUCTURED),
    ("search_users", {}, "GET", "/api/v1/users/search", 422, {"message": "m"},
     "unexpected status code 422 Unprocessable Entity"),
    ("search_users", {}, "GET", "/api/v1/users/search", 200, [USER], NOT_STRUCTURED),
    ("get_user", {"username": "x"}, "GET", "/api/v1/users/x", 404, {"message": "user does not exist"},
     "not found: user does not exist"),
    ("get_user", {"username": "x"}, "GET", "/api/v1/users/x", 200, {"avatar_url": "::"}, NOT_STRUCTURED),
    ("list_user_followers", {"username": "x"}, "GET", "/api/v1/users/x/followers", 404, {}, "not found"),
    ("list_user_repos", {"username": "x"}, "GET", "/api/v1/users/x/repos", 200, REPO, NOT_STRUCTURED),
    ("list_user_orgs", {"username": "x"}, "GET", "/api/v1/users/x/orgs", 500, {},
     "unexpected status code 500 Internal Server Error"),
    ("list_user_activity", {"username": "x"}, "GET", "/api/v1/users/x/activities/feeds", 200,
     [{"op_type": "octopus_merge"}], NOT_STRUCTURED),
    ("get_ssh_key", {"id": 5}, "GET", "/api/v1/user/keys/5", 404, {"message": "not yours"}, "not found: not yours"),
    ("get_gpg_key", {"id": 5}, "GET", "/api/v1/user/gpg_keys/5", 403, {"message": "m"}, "access denied: m"),
    ("get_gpg_verification_token", {}, "GET", "/api/v1/user/gpg_key_token", 200, b"\xff\xfe", NOT_STRUCTURED),
    ("get_gpg_verification_token", {}, "GET", "/api/v1/user/gpg_key_token", 404, {"message": "no email"},
     "not found: no email"),
    ("follow_user", {"username": "x"}, "PUT", "/api/v1/user/following/x", 200, {}, "unexpected status code 200 OK"),
    ("follow_user", {"username": "x"}, "PUT", "/api/v1/user/following/x", 404, {}, "not found"),
    ("unfollow_user", {"username": "x"}, "DELETE", "/api/v1/user/following/x", 201, {},
     "unexpected status code 201 Created"),
    ("block_user", {"username": "x"}, "PUT", "/api/v1/user/block/x", 422, {"message": "already blocked"},
     "validation failed: already blocked"),
    ("unblock_user", {"username": "x"}, "PUT", "/api/v1/user/unblock/x", 200, {}, "unexpected status code 200 OK"),
    ("update_user_settings", {}, "PATCH", "/api/v1/user/settings", 422, {"message": "bad theme"},
     "unexpected status code 422 Unprocessable Entity"),
    ("update_user_settings", {}, "PATCH", "/api/v1/user/settings", 201, {}, "unexpected status code 201 Created"),
    ("add_email", {"emails": ["x"]}, "POST", "/api/v1/user/emails", 200, [], "unexpected status code 200 OK"),
    ("add_email", {"emails": ["x"]}, "POST", "/api/v1/user/emails", 422, {"message": "Email is not valid"},
     "validation failed: Email is not valid"),
    ("delete_email", {"emails": ["x"]}, "DELETE", "/api/v1/user/emails", 200, {}, "unexpected status code 200 OK"),
    ("delete_email", {"emails": ["x"]}, "DELETE", "/api/v1/user/emails", 404, {"message": "not yours"},
     "not found: not yours"),
    ("upload_ssh_key", {"title": "t", "key": "k"}, "POST", "/api/v1/user/keys", 200, SSH_KEY,
     "unexpected status code 200 OK"),
    ("upload_ssh_key", {"title": "t", "key": "k"}, "POST", "/api/v1/user/keys", 422, {"message": "bad key"},
     "validation failed: bad key"),
    ("delete_ssh_key", {"id": 1}, "DELETE", "/api/v1/user/keys/1", 200, {}, "unexpected status code 200 OK"),
    ("delete_ssh_key", {"id": 1}, "DELETE", "/api/v1/user/keys/1", 404, {}, "not found"),
    ("upload_gpg_key", {"armored_public_key": "k"}, "POST", "/api/v1/user/gpg_keys", 200, GPG_KEY,
     "unexpected status code 200 OK"),
    ("verify_gpg_key", {"key_id": "k"}, "POST", "/api/v1/user/gpg_key_verify", 200, GPG_KEY,
     "unexpected status code 200 OK"),
    ("verify_gpg_key", {"key_id": "k"}, "POST", "/api/v1/user/gpg_key_verify", 422, {"message": "bad sig"},
     "validation failed: bad sig"),
    ("delete_gpg_key", {"id": 1}, "DELETE", "/api/v1/user/gpg_keys/1", 200, {}, "unexpected status code 200 OK"),
    ("delete_gpg_key", {"id": 1}, "DELETE", "/api/v1/user/gpg_keys/1", 401, {}, "unauthorized"),
]


test_failed_request_texts = failed_request_test(FAILURES)


def test_activity_count_header_is_not_read(forgejo, client):
    path = "/api/v1/users/zoe/activities/feeds"
    response, _ = call(forgejo, client, "list_user_activity", {"username": "zoe"}, "GET", path, body=[],
                       headers={"X-Total-Count": "lots"})
    assert tool_text(response) == "[]"


def date_refusal(fault):
    return "invalid date (expected YYYY-MM-DD): " + fault


def sort_refusal(value):
    return f"unknown sort `{value}`; expected one of {SORTS}"


# The tools' own refusals and those of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("search_users", {"sort": "stars"}, -32600, sort_refusal("stars")),
    ("search_users", {"sort": " newest"}, -32600, sort_refusal(" newest")),
    ("search_users", {"sort": "newest\n"}, -32600, sort_refusal("newest\n")),
    ("search_users", {"sort": ""}, -32600, sort_refusal("")),
    # only ASCII letters fold: a dotted capital I is no "i", a fullwidth letter no ASCII one
    ("search_users", {"sort": "ALPHABETİCALLY"}, -32600, sort_refusal("ALPHABETİCALLY")),
    ("search_users", {"sort": "ｏldest"}, -32600, sort_refusal("ｏldest")),
    ("search_users", {"sort": "recent-update"}, -32600, sort_refusal("recent-update")),
    ("list_user_activity", {"username": "u", "date": "2023-02-29"}, -32600, date_refusal("day was not in range")),
    ("list_user_activity", {"username": "u", "date": "2024-04-31"}, -32600, date_refusal("day was not in range")),
    ("list_user_activity", {"username": "u", "date": "2024-4-01"}, -32600,
     date_refusal("the 'month' component could not be parsed")),
    ("list_user_activity", {"username": "u", "date": "2024-02-01T00:00"}, -32600,
     date_refusal("unexpected trailing characters; the end of input was expected")),
    ("list_user_activity", {"username": "u", "date": "2024/02/01"}, -32600,
     date_refusal("a character literal was not valid")),
    ("list_user_activity", {"username": "u", "date": ""}, -32600,
     date_refusal("the 'year' component could not be parsed")),
    ("get_user", {"username": ".."}, -32600, 'invalid `username`: ".." cannot be used as a path segment'),
    ("follow_user", {"username": "."}, -32600, 'invalid `username`: "." cannot be used as a path segment'),
    ("list_user_following", {"username": ".."}, -32600, 'invalid `username`: ".." cannot be used as a path segment'),
    ("list_user_repos", {"username": "."}, -32600, 'invalid `username`: "." cannot be used as a path segment'),
    ("list_user_activity", {"username": ".."}, -32600, 'invalid `username`: ".." cannot be used as a path segment'),
    ("get_user", {}, -32602, "failed to deserialize parameters: missing field `username`"),
    ("search_users", {"uid": "3"}, -32602,
     'failed to deserialize parameters: invalid type: string "3", expected i64'),
    ("list_user_repos", {"username": "u", "page": -1}, -32602,
     "failed to deserialize parameters: invalid value: integer `-1`, expected u32"),
    ("list_user_activity", {"username": "u", "only_performed_by": "true"}, -32602,
     'failed to deserialize parameters: invalid type: string "true", expected a boolean'),
    ("get_ssh_key", {"id": "12"}, -32602, 'failed to deserialize parameters: invalid type: string "12", expected i64'),
    ("get_gpg_key", {"id": 1.5}, -32602,
     "failed to deserialize parameters: invalid type: floating point `1.5`, expected i64"),
    ("delete_ssh_key", {"id": 9223372036854775808}, -32602,
     "failed to deserialize parameters: invalid value: integer `9223372036854775808`, expected i64"),
    ("add_email", {}, -32602, "failed to deserialize parameters: missing field `emails`"),
    ("delete_email", {"emails": "a@b"}, -32602,
     'failed to deserialize parameters: invalid type: string "a@b", expected a sequence'),
    ("add_email", {"emails": ["a@b", 1]}, -32602,
     "failed to deserialize parameters: invalid type: integer `1`, expected a string"),
    ("upload_ssh_key", {"title": "t"}, -32602, "failed to deserialize parameters: missing field `key`"),
    ("verify_gpg_key", {"armored_signature": "s"}, -32602, "failed to deserialize parameters: missing field `key_id`"),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


@pytest.mark.parametrize("tool,args", [("search_users", {"sort": "stars"}),
                                       ("list_user_activity", {"username": "u", "date": "2023-02-29"})])
def test_argument_checks_run_after_the_credentials(tmp_path, tool, args):
    [answer] = with_broken_keys(tmp_path, [(tool, args)])
    assert is_broken_keys(answer)


EDIT_TOOLS = [("follow_user", {"username": "u"}), ("unfollow_user", {"username": "u"}),
              ("block_user", {"username": "u"}), ("unblock_user", {"username": "u"}),
              ("update_user_settings", {}), ("add_email", {"emails": ["a@b"]}),
              ("upload_ssh_key", {"title": "t", "key": "k"}), ("upload_gpg_key", {"armored_public_key": "k"}),
              ("verify_gpg_key", {"key_id": "k"})]
DELETE_TOOLS = [("delete_email", {"emails": ["a@b"]}), ("delete_ssh_key", {"id": 1}), ("delete_gpg_key", {"id": 1})]

# update_user_settings decodes from no arguments at all
test_tier_refusal_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS,
                                                                     undecodable=("delete_ssh_key", {"id": "1"}))


def test_unfollow_needs_only_the_edit_tier(tmp_path):
    with FakeForgejo() as forgejo, serve(tmp_path, forgejo, flags=("--allow-edit",)) as c:
        forgejo.route("DELETE", "/api/v1/user/following/zoe", status=204)
        assert tool_text(c.call_tool("unfollow_user", {"username": "zoe"})) == ack(followed=False, username="zoe")
        c.close()


# Rendering: every declared field in declared order, null for what is absent, URLs and date-times normalised,
# undeclared members dropped.
USER_FIELDS = ["active", "avatar_url", "created", "description", "email", "followers_count", "following_count",
               "full_name", "html_url", "id", "is_admin", "language", "last_login", "location", "login", "login_name",
               "prohibit_login", "pronouns", "restricted", "source_id", "starred_repos_count", "visibility",
               "website"]
PUBLIC_KEY = ["created_at", "fingerprint", "id", "key", "key_type", "read_only", "title", "url", "user"]
GPG_KEY_FIELDS = ["can_certify", "can_encrypt_comms", "can_encrypt_storage", "can_sign", "created_at", "emails",
                  "expires_at", "id", "key_id", "primary_key_id", "public_key", "subkeys", "verified"]
GPG_KEY_EMAIL = ["email", "verified"]
ACTIVITY = ["act_user", "act_user_id", "comment", "comment_id", "content", "created", "id", "is_private", "op_type",
            "ref_name", "repo", "repo_id", "user_id"]
COMMENT = ["assets", "body", "created_at", "html_url", "id", "issue_url", "original_author", "original_author_id",
           "pull_request_url", "updated_at", "user"]
EMAIL = ["email", "primary", "user_id", "username", "verified"]
USER_SETTINGS = ["description", "diff_view_style", "enable_repo_unit_hints", "full_name", "hide_activity",
                 "hide_email", "hide_pronouns", "language", "location", "pronouns", "theme", "website"]


def test_user_with_awkward_fields_alike_from_whoami_get_user_and_lists(forgejo, client):
    sent = fixture("user_awkward.json")
    expected = record(USER_FIELDS, sent,
                      avatar_url="https://forge.example/avatars/9",  # scheme and host lowered, default port dropped
                      html_url=None,                                # empty text reads as absent
                      created="2019-12-31T23:59:59Z")               # zero offset as Z, zero fraction dropped
    assert expected["id"] == 9007199254740993 and expected["location"] is None
    raw = fixture_text("user_awkward.json").encode()
    assert answer(forgejo, client, "whoami", {}, "GET", "/api/v1/user", raw) == pretty(expected)
    assert answer(forgejo, client, "get_user", {"username": "zoë/dev"}, "GET", "/api/v1/users/zo%C3%AB%2Fdev",
                  raw) == pretty(expected)
    listed = answer(forgejo, client, "list_my_following", {}, "GET", "/api/v1/user/following", b"[" + raw + b"]",
                    headers={"X-Total-Count": "1"})
    assert listed == pretty([expected])
    found = answer(forgejo, client, "search_users", {"q": "zo"}, "GET", "/api/v1/users/search",
                   b'{"ok": true, "extra": 1, "data": [' + raw + b"]}")
    assert found == pretty({"data": [expected], "ok": True})


def test_public_key_with_its_user(forgejo, client):
    sent = fixture("public_key.json")
    user = record(USER_FIELDS, sent["user"])
    expected = record(PUBLIC_KEY, sent, user=user)
    assert "last_used_at" not in expected and expected["url"] == "http://forge.example/api/v1/user/keys/12"
    assert answer(forgejo, client, "get_ssh_key", {"id": 12}, "GET", "/api/v1/user/keys/12", sent) == pretty(expected)
    assert answer(forgejo, client, "upload_ssh_key", {"title": "", "key": sent["key"]}, "POST", "/api/v1/user/keys",
                  sent, status=201) == pretty(expected)
    assert answer(forgejo, client, "list_my_ssh_keys", {}, "GET", "/api/v1/user/keys", [sent, {}],
                  headers={"X-Total-Count": "2"}) == pretty([expected, record(PUBLIC_KEY, {})])


def test_gpg_keys_with_emails_and_subkeys(forgejo, client):
    main, bare = fixture("gpg_keys.json")
    sub = main["subkeys"][0]
    expected_sub = record(GPG_KEY_FIELDS, sub, created_at="2024-01-01T00:00:00Z")
    expected = record(GPG_KEY_FIELDS, main,
                      emails=[record(GPG_KEY_EMAIL, e) for e in main["emails"]],  # "primary" is not declared
                      subkeys=[expected_sub],
                      created_at="2024-01-01T00:00:00Z")
    assert expected["expires_at"] == "0001-01-01T00:00:00Z" and expected_sub["expires_at"].endswith("-08:00")
    listed = answer(forgejo, client, "list_my_gpg_keys", {}, "GET", "/api/v1/user/gpg_keys",
                    fixture_text("gpg_keys.json").encode(), headers={"X-Total-Count": "2"})
    assert listed == pretty([expected, record(GPG_KEY_FIELDS, bare)])
    for tool, args, method, path, status in (
            ("get_gpg_key", {"id": 3}, "GET", "/api/v1/user/gpg_keys/3", 200),
            ("upload_gpg_key", {"armored_public_key": ARMORED}, "POST", "/api/v1/user/gpg_keys", 201),
            ("verify_gpg_key", {"key_id": "3AA5C34371567BD2"}, "POST", "/api/v1/user/gpg_key_verify", 201)):
        assert answer(forgejo, client, tool, args, method, path, main, status=status) == pretty(expected), tool


def test_activity_feed_with_nested_records(forgejo, client):
    first, second = fixture("activity_feed.json")
    repo = json.loads(answer(forgejo, client, "get_repo", {"owner": "acme", "repo": "widgets"}, "GET",
                             "/api/v1/repos/acme/widgets", first["repo"]))
    expected = [
        record(ACTIVITY, first,
               act_user=record(USER_FIELDS, first["act_user"], html_url="http://forge.example/zoe",
                               created="2020-01-01T00:00:00Z"),
               comment=record(COMMENT, first["comment"], user=record(USER_FIELDS, first["comment"]["user"])),
               repo=repo,  # shaped as the repository record
               created="2024-05-05T05:05:05+05:30"),
        record(ACTIVITY, second),
    ]
    assert repo["ssh_url"] == "ssh://git@forge.example/acme/widgets.git"
    text = answer(forgejo, client, "list_user_activity", {"username": "zoe"}, "GET",
                  "/api/v1/users/zoe/activities/feeds", fixture_text("activity_feed.json").encode())
    assert text == pretty(expected)


def test_settings_emails_and_organizations(forgejo, client):
    settings = {"theme": "forgejo-dark", "hide_email": True, "website": "", "language": None, "extra": "dropped"}
    assert answer(forgejo, client, "update_user_settings", {"theme": "forgejo-dark"}, "PATCH",
                  "/api/v1/user/settings", settings) == pretty(record(USER_SETTINGS, settings))
    emails = [{"email": "B@x.example", "verified": False, "primary": False, "user_id": 9, "username": "zoe",
               "extra": 1}, {}]
    assert answer(forgejo, client, "add_email", {"emails": ["B@x.example"]}, "POST", "/api/v1/user/emails", emails,
                  status=201) == pretty([record(EMAIL, e) for e in emails])
    org = {"id": 3, "name": "acme", "visibility": "private", "extra": True}
    mine = answer(forgejo, client, "list_my_orgs_for_user", {}, "GET", "/api/v1/user/orgs", [org])
    theirs = answer(forgejo, client, "list_user_orgs", {"username": "zoe"}, "GET", "/api/v1/users/zoe/orgs", [org])
    assert mine == theirs and list(json.loads(mine)[0]) == sorted(json.loads(mine)[0]) and "extra" not in mine


# tool -> (required arguments in order, optional arguments); the tier word in the description must match the gate.
SCHEMAS = {
    "whoami": ([], []), "list_my_following": ([], []), "list_my_followers": ([], []),
    "list_my_orgs_for_user": ([], []), "list_my_ssh_keys": ([], []), "list_my_gpg_keys": ([], []),
    "get_gpg_verification_token": ([], []),
    "search_users": ([], ["q", "uid", "sort"]),
    "get_user": (["username"], []), "list_user_following": (["username"], []),
    "list_user_followers": (["username"], []), "list_user_orgs": (["username"], []),
    "follow_user": (["username"], []), "unfollow_user": (["username"], []), "block_user": (["username"], []),
    "unblock_user": (["username"], []),
    "list_user_starred": (["username"], ["page"]), "list_user_repos": (["username"], ["page"]),
    "list_user_activity": (["username"], ["date", "only_performed_by"]),
    "update_user_settings": ([], USER_SETTINGS),
    "add_email": (["emails"], []), "delete_email": (["emails"], []),
    "get_ssh_key": (["id"], []), "delete_ssh_key": (["id"], []), "get_gpg_key": (["id"], []),
    "delete_gpg_key": (["id"], []),
    "upload_ssh_key": (["title", "key"], ["read_only"]),
    "upload_gpg_key": (["armored_public_key"], ["armored_signature"]),
    "verify_gpg_key": (["key_id"], ["armored_signature"]),
}

test_schemas_and_tier_words = schema_test(SCHEMAS, EDIT_TOOLS, DELETE_TOOLS)
