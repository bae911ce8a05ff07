"""The organization, membership, organization label and team tools end to end: what goes on the wire, what
comes back, the counts, the yes/no answers and the refusals."""
import socket

import pytest

from harness import tool_text
from tool_calls import (NOT_STRUCTURED, TOKEN, call, check_page_ends_and_faults, check_pages_in_order,  # noqa: F401
                        client, compact, error_of, failed_request_test, forgejo, is_broken_keys, pretty, refusal_test,
                        schema_test, serve, tier_test, wire_test, with_broken_keys)

ORG = {"id": 3, "username": "acme"}
TEAM = {"id": 7, "name": "devs"}
LABEL = {"id": 5, "name": "bug", "color": "ee0701"}
USER = {"id": 2, "login": "u"}
REPO = {"id": 1, "name": "r"}
ACTIVITY = {"id": 1, "op_type": "create_repo"}

CREATE_ORG_OPTION = ["description", "email", "full_name", "location", "repo_admin_change_team_access", "username",
                     "visibility", "website"]
EDIT_ORG_OPTION = [k for k in CREATE_ORG_OPTION if k != "username"]
LABEL_OPTION = ["color", "description", "exclusive", "is_archived", "name"]
TEAM_OPTION = ["can_create_org_repo", "description", "includes_all_repositories", "name", "permission", "units",
               "units_map"]


# (tool, arguments, answer, the request: method, raw path, query, compact body or None, expected text or None)
WIRE = [
    ("list_orgs", {}, (200, [ORG], None), ("GET", "/api/v1/orgs", "page=1", None), None),
    ("list_orgs", {"page": 0}, (200, [], None), ("GET", "/api/v1/orgs", "page=0", None), "[]"),
    ("list_orgs", {"page": None}, (200, [], {"X-Total-Count": "0"}), ("GET", "/api/v1/orgs", "page=1", None), "[]"),
    ("list_my_orgs", {}, (200, [], None), ("GET", "/api/v1/user/orgs", "", None), "[]"),
    ("list_my_orgs", {"page": 2}, (200, [ORG], None), ("GET", "/api/v1/user/orgs", "", None), None),
    ("get_org", {"org": "acme"}, (200, ORG, None), ("GET", "/api/v1/orgs/acme", "", None), None),
    ("get_org", {"org": "a/b c"}, (200, ORG, None), ("GET", "/api/v1/orgs/a%2Fb%20c", "", None), None),
    ("list_org_activity", {"org": "acme"}, (200, [], None), ("GET", "/api/v1/orgs/acme/activities/feeds", "", None),
     "[]"),
    ("list_org_activity", {"org": "acme", "date": None}, (200, [ACTIVITY], None),
     ("GET", "/api/v1/orgs/acme/activities/feeds", "", None), None),
    ("list_org_activity", {"org": "acme", "date": "2024-02-29"}, (200, [], None),
     ("GET", "/api/v1/orgs/acme/activities/feeds", "date=2024-02-29", None), "[]"),
    ("list_org_members", {"org": "acme"}, (200, [USER], None), ("GET", "/api/v1/orgs/acme/members", "page=1", None),
     None),
    ("list_org_members", {"org": "acme", "page": 0}, (200, [], None),
     ("GET", "/api/v1/orgs/acme/members", "page=0", None), "[]"),
    ("list_org_public_members", {"org": "acme", "page": 4}, (200, [USER], None),
     ("GET", "/api/v1/orgs/acme/public_members", "page=4", None), None),
    ("list_org_repos", {"org": "acme"}, (200, [REPO], None), ("GET", "/api/v1/orgs/acme/repos", "page=1", None), None),
    ("list_org_repos", {"org": "acme", "page": 0}, (200, [], None), ("GET", "/api/v1/orgs/acme/repos", "page=0", None),
     "[]"),
    ("conceal_org_member", {"org": "a/b", "username": "ü"}, (204, None, None),
     ("DELETE", "/api/v1/orgs/a%2Fb/public_members/%C3%BC", "", None),
     '{\n  "concealed": true,\n  "org": "a/b",\n  "username": "ü"\n}'),
    ("create_org", {"username": "acme"}, (201, ORG, None),
     ("POST", "/api/v1/orgs", "", compact(CREATE_ORG_OPTION, username="acme")), None),
    ("create_org", {"username": "acme", "full_name": "Acme Inc.", "description": "", "email": "a@x", "location": "L",
                    "website": "https://x", "visibility": "PRIVATE", "repo_admin_change_team_access": False},
     (201, ORG, None),
     ("POST", "/api/v1/orgs", "",
      compact(CREATE_ORG_OPTION, username="acme", full_name="Acme Inc.", description="", email="a@x", location="L",
              website="https://x", visibility="private", repo_admin_change_team_access=False)), None),
    ("create_org", {"username": "acme", "visibility": None}, (201, ORG, None),
     ("POST", "/api/v1/orgs", "", compact(CREATE_ORG_OPTION, username="acme")), None),
    ("create_org", {"username": "acme", "visibility": "Limited"}, (201, ORG, None),
     ("POST", "/api/v1/orgs", "", compact(CREATE_ORG_OPTION, username="acme", visibility="limited")), None),
    ("edit_org", {"org": "acme"}, (200, ORG, None), ("PATCH", "/api/v1/orgs/acme", "", compact(EDIT_ORG_OPTION)),
     None),
    ("edit_org", {"org": "acme", "username": "ignored", "visibility": "Public", "website": "", "full_name": "N",
                  "repo_admin_change_team_access": True}, (200, ORG, None),
     ("PATCH", "/api/v1/orgs/acme", "",
      compact(EDIT_ORG_OPTION, visibility="public", website="", full_name="N", repo_admin_change_team_access=True)),
     None),
    ("list_org_labels", {"org": "acme"}, (200, [LABEL], {"X-Total-Count": "1"}),
     ("GET", "/api/v1/orgs/acme/labels", "", None), None),
    ("create_org_label", {"org": "acme", "name": "bug", "color": "#00aabb"}, (201, LABEL, None),
     ("POST", "/api/v1/orgs/acme/labels", "", compact(LABEL_OPTION, name="bug", color="#00aabb")), None),
    ("create_org_label", {"org": "acme", "name": "", "color": "00AABB", "description": "d", "exclusive": False},
     (201, LABEL, None),
     ("POST", "/api/v1/orgs/acme/labels", "",
      compact(LABEL_OPTION, name="", color="00AABB", description="d", exclusive=False)), None),
    ("edit_org_label", {"org": "acme", "id": 5}, (200, LABEL, None),
     ("PATCH", "/api/v1/orgs/acme/labels/5", "", compact(LABEL_OPTION)), None),
    ("edit_org_label", {"org": "acme", "id": -5, "name": "", "color": " red ", "description": None,
                        "exclusive": True}, (200, LABEL, None),
     ("PATCH", "/api/v1/orgs/acme/labels/-5", "", compact(LABEL_OPTION, name="", color=" red ", exclusive=True)),
     None),
    ("delete_org_label", {"org": "a/b", "id": 7}, (204, None, None),
     ("DELETE", "/api/v1/orgs/a%2Fb/labels/7", "", None),
     '{\n  "deleted": true,\n  "id": 7,\n  "org": "a/b"\n}'),
    ("list_teams", {"org": "acme"}, (200, [TEAM], {"X-Total-Count": "1"}), ("GET", "/api/v1/orgs/acme/teams", "", None),
     None),
    ("list_team_repos", {"id": 7}, (200, [REPO], None), ("GET", "/api/v1/teams/7/repos", "page=1&limit=20", None),
     None),
    ("list_team_repos", {"id": 7, "page": 3}, (200, [], None),
     ("GET", "/api/v1/teams/7/repos", "page=3&limit=20", None), "[]"),
    ("list_team_members", {"id": -3, "page": 0}, (200, [], None),
     ("GET", "/api/v1/teams/-3/members", "page=0&limit=20", None), "[]"),
    ("list_team_members", {"id": 7}, (200, [USER], {"X-Total-Count": "40"}),
     ("GET", "/api/v1/teams/7/members", "page=1&limit=20", None), None),
    ("create_team", {"org": "acme", "name": "devs"}, (201, TEAM, None),
     ("POST", "/api/v1/orgs/acme/teams", "", compact(TEAM_OPTION, name="devs")), None),
    ("create_team", {"org": "acme", "name": "devs", "description": "", "permission": "Admin",
                     "can_create_org_repo": True, "includes_all_repositories": False}, (201, TEAM, None),
     ("POST", "/api/v1/orgs/acme/teams", "",
      compact(TEAM_OPTION, name="devs", description="", permission="admin", can_create_org_repo=True,
              includes_all_repositories=False)), None),
    ("create_team", {"org": "acme", "name": "devs", "permission": "write"}, (201, TEAM, None),
     ("POST", "/api/v1/orgs/acme/teams", "", compact(TEAM_OPTION, name="devs", permission="write")), None),
    ("edit_team", {"id": 7, "name": "devs"}, (200, TEAM, None),
     ("PATCH", "/api/v1/teams/7", "", compact(TEAM_OPTION, name="devs")), None),
    ("edit_team", {"id": -3, "name": "n", "description": "d", "permission": "READ", "can_create_org_repo": False,
                   "includes_all_repositories": True, "org": "ignored"}, (200, TEAM, None),
     ("PATCH", "/api/v1/teams/-3", "",
      compact(TEAM_OPTION, name="n", description="d", permission="read", can_create_org_repo=False,
              includes_all_repositories=True)), None),
    ("delete_team", {"id": -3}, (204, None, None), ("DELETE", "/api/v1/teams/-3", "", None),
     '{\n  "deleted": true,\n  "id": -3\n}'),
    ("add_team_repo", {"id": 7, "org": "a/b", "repo": "r x"}, (204, None, None),
     ("PUT", "/api/v1/teams/7/repos/a%2Fb/r%20x", "", None),
     '{\n  "added": true,\n  "id": 7,\n  "org": "a/b",\n  "repo": "r x"\n}'),
    ("remove_team_repo", {"id": -3, "org": "acme", "repo": "r/s"}, (204, None, None),
     ("DELETE", "/api/v1/teams/-3/repos/acme/r%2Fs", "", None),
     '{\n  "id": -3,\n  "org": "acme",\n  "removed": true,\n  "repo": "r/s"\n}'),
    ("add_team_member", {"id": 7, "username": "a/b"}, (204, None, None),
     ("PUT", "/api/v1/teams/7/members/a%2Fb", "", None),
     '{\n  "added": true,\n  "id": 7,\n  "username": "a/b"\n}'),
    ("remove_team_member", {"id": 7, "username": "u"}, (204, None, None),
     ("DELETE", "/api/v1/teams/7/members/u", "", None),
     '{\n  "id": 7,\n  "removed": true,\n  "username": "u"\n}'),
]


test_request_on_the_wire = wire_test(WIRE)


# (members answer, public-members answer or None when it must not be asked, expected count or error message)
MEMBER_COUNTS = [
    ((200, [USER], {"X-Total-Count": "12"}), None, 12),
    ((200, [], None), None, 0),
    ((200, [], {"x-total-count": "0"}), None, 0),
    ((403, {"message": "members are private"}, None), (200, [USER], {"X-Total-Count": "3"}), 3),
    ((500, {}, None), (200, [], None), 0),
    ((200, [USER], {"X-Total-Count": "many"}), (200, [USER], {"X-Total-Count": "4"}), 4),
    ((200, {"not": "a list"}, {"X-Total-Count": "1"}), (200, [USER], {"X-Total-Count": "1"}), 1),
    ((404, {"message": "no such org"}, None), (404, {"message": "org gone"}, None), "not found: org gone"),
    ((401, {}, None), (200, [], {"X-Total-Count": "x"}), NOT_STRUCTURED),
]


@pytest.mark.parametrize("members,public,expected", MEMBER_COUNTS, ids=[str(i) for i in range(len(MEMBER_COUNTS))])
def test_member_count_and_its_fallback(forgejo, client, members, public, expected):
    forgejo.route("GET", "/api/v1/orgs/a%2Fb/members", *members)
    forgejo.route("GET", "/api/v1/orgs/a%2Fb/public_members", *(public or (500, {}, None)))
    forgejo.clear()
    response = client.call_tool("get_org_member_count", {"org": "a/b"})
    paths = ["/api/v1/orgs/a%2Fb/members"] + ([] if public is None else ["/api/v1/orgs/a%2Fb/public_members"])
    assert [(r.path, r.query) for r in forgejo.requests] == [(p, "page=1&limit=1") for p in paths]
    if isinstance(expected, int):
        assert tool_text(response) == pretty({"member_count": expected, "org": "a/b"})
    else:
        assert error_of(response) == (-32603, expected)


@pytest.mark.parametrize("answer,expected", [
    ((200, [TEAM], {"X-Total-Count": "5"}), 5),
    ((200, [], None), 0),
    ((200, [], {"X-Total-Count": "-2"}), -2),
    ((200, [], {"X-Total-Count": "9223372036854775807"}), 9223372036854775807),
    ((200, [], {"X-Total-Count": "2.5"}), NOT_STRUCTURED),
    ((403, {"message": "no"}, None), "unexpected status code 403 Forbidden"),
    ((404, {"message": "no org"}, None), "not found: no org"),
])
def test_team_count_reads_the_header_without_fallback(forgejo, client, answer, expected):
    response, sent = call(forgejo, client, "get_org_team_count", {"org": "acme"}, "GET", "/api/v1/orgs/acme/teams",
                          *answer)
    assert [(r.path, r.query) for r in sent] == [("/api/v1/orgs/acme/teams", "page=1&limit=1")]
    if isinstance(expected, int):
        assert tool_text(response) == pretty({"org": "acme", "team_count": expected})
    else:
        assert error_of(response) == (-32603, expected)


MEMBERS = "/api/v1/orgs/acme/members/u%20v"
PUBLIC = "/api/v1/orgs/acme/public_members/u%20v"
REDIRECT = (303, {"Location": PUBLIC}, None)

# (tool, answers by path, expected flag or error message, paths asked)
MEMBERSHIP = [
    ("is_org_member", {MEMBERS: (204, {}, None)}, True, [MEMBERS]),
    ("is_org_public_member", {PUBLIC: (204, {}, None)}, True, [PUBLIC]),
    ("is_org_member", {MEMBERS: (404, {}, {"message": "not a member"})}, False, [MEMBERS]),
    ("is_org_public_member", {PUBLIC: (404, {}, None)}, False, [PUBLIC]),
    # a login outside the organization is sent on to the public answer
    ("is_org_member", {MEMBERS: REDIRECT, PUBLIC: (204, {}, None)}, True, [MEMBERS, PUBLIC]),
    ("is_org_member", {MEMBERS: REDIRECT, PUBLIC: (404, {}, None)}, False, [MEMBERS, PUBLIC]),
    ("is_org_member", {MEMBERS: REDIRECT, PUBLIC: (401, {}, None)}, "unexpected status code 401 Unauthorized",
     [MEMBERS, PUBLIC]),
    ("is_org_member", {MEMBERS: (303, {}, None)}, "status code 303 See Other", [MEMBERS]),
    ("is_org_member", {MEMBERS: (401, {}, {"message": "token is required"})},
     "unexpected status code 401 Unauthorized", [MEMBERS]),
    ("is_org_public_member", {PUBLIC: (401, {}, None)}, "unexpected status code 401 Unauthorized", [PUBLIC]),
    ("is_org_member", {MEMBERS: (403, {}, None)}, "unexpected status code 403 Forbidden", [MEMBERS]),
    ("is_org_member", {MEMBERS: (500, {}, {"message": "boom"})}, "unexpected status code 500 Internal Server Error",
     [MEMBERS]),
    ("is_org_public_member", {PUBLIC: (500, {}, None)}, "unexpected status code 500 Internal Server Error", [PUBLIC]),
    ("is_org_public_member", {PUBLIC: (200, {}, {})}, "unexpected status code 200 OK", [PUBLIC]),
]


@pytest.mark.parametrize("tool,answers,expected,asked", MEMBERSHIP,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(MEMBERSHIP)])
def test_membership_is_decided_by_its_own_statuses_only(forgejo, client, tool, answers, expected, asked):
    for path, (status, headers, body) in answers.items():
        forgejo.route("GET", path, status=status, headers=headers, body=body)
    forgejo.clear()
    response = client.call_tool(tool, {"org": "acme", "username": "u v"})
    assert [r.path for r in forgejo.requests] == asked
    assert all(r.header("Authorization") == "token " + TOKEN for r in forgejo.requests)
    flag = "is_member" if tool == "is_org_member" else "is_public_member"
    if isinstance(expected, bool):
        assert tool_text(response) == pretty({flag: expected, "org": "acme", "username": "u v"})
    else:
        assert error_of(response) == (-32603, expected)


class ClosedPort:
    """An address where nothing listens."""

    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"


@pytest.mark.parametrize("tool,path", [("is_org_member", "members"), ("is_org_public_member", "public_members")])
def test_membership_over_a_refused_connection_is_an_error(tmp_path, tool, path):
    closed = ClosedPort()
    with serve(tmp_path, closed) as c:
        code, message = error_of(c.call_tool(tool, {"org": "acme", "username": "u"}))
        c.close()
    assert code == -32603
    assert message == f"error sending request for url ({closed.url}/api/v1/orgs/acme/{path}/u)"


def test_member_count_over_a_refused_connection_reports_the_public_request(tmp_path):
    closed = ClosedPort()
    with serve(tmp_path, closed) as c:
        code, message = error_of(c.call_tool("get_org_member_count", {"org": "acme"}))
        c.close()
    assert (code, message) == (
        -32603, f"error sending request for url ({closed.url}/api/v1/orgs/acme/public_members?page=1&limit=1)")


@pytest.mark.parametrize("tool,path", [("list_teams", "/api/v1/orgs/acme/teams"),
                                       ("list_org_labels", "/api/v1/orgs/acme/labels")])
def test_every_page_is_fetched_in_order(forgejo, client, tool, path):
    check_pages_in_order(forgejo, client, tool, {"org": "acme"}, path)


@pytest.mark.parametrize("tool,path", [("list_teams", "/api/v1/orgs/none/teams"),
                                       ("list_org_labels", "/api/v1/orgs/none/labels")])
def test_every_page_listing_empty_missing_count_and_failed_page(forgejo, client, tool, path):
    check_page_ends_and_faults(forgejo, client, tool, {"org": "none"}, path)


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("list_orgs", {}, "GET", "/api/v1/orgs", 500, {}, "unexpected status code 500 Internal Server Error"),
    ("list_orgs", {}, "GET", "/api/v1/orgs", 200, {"id": 1}, NOT_STRUCTURED),
    ("list_my_orgs", {}, "GET", "/api/v1/user/orgs", 401, {"message": "token is required"},
     "unauthorized: token is required"),
    ("list_my_orgs", {}, "GET", "/api/v1/user/orgs", 403, {}, "access denied"),
    ("get_org", {"org": "x"}, "GET", "/api/v1/orgs/x", 404, {"message": "org does not exist"},
     "not found: org does not exist"),
    ("get_org", {"org": "x"}, "GET", "/api/v1/orgs/x", 200, {"visibility": 3}, NOT_STRUCTURED),
    ("list_org_activity", {"org": "x"}, "GET", "/api/v1/orgs/x/activities/feeds", 200, [{"op_type": "dance"}],
     NOT_STRUCTURED),
    ("list_org_activity", {"org": "x"}, "GET", "/api/v1/orgs/x/activities/feeds", 404, {}, "not found"),
    ("list_org_members", {"org": "x"}, "GET", "/api/v1/orgs/x/members", 403, {},
     "unexpected status code 403 Forbidden"),
    ("list_org_public_members", {"org": "x"}, "GET", "/api/v1/orgs/x/public_members", 404, {"message": "m"},
     "not found: m"),
    ("list_org_repos", {"org": "x"}, "GET", "/api/v1/orgs/x/repos", 404, {}, "not found"),
    ("conceal_org_member", {"org": "x", "username": "u"}, "DELETE", "/api/v1/orgs/x/public_members/u", 403,
     {"message": "not yourself"}, "access denied: not yourself"),
    ("conceal_org_member", {"org": "x", "username": "u"}, "DELETE", "/api/v1/orgs/x/public_members/u", 200, {},
     "unexpected status code 200 OK"),
    ("create_org", {"username": "x"}, "POST", "/api/v1/orgs", 422, {"message": "name taken"},
     "validation failed: name taken"),
    ("create_org", {"username": "x"}, "POST", "/api/v1/orgs", 200, ORG, "unexpected status code 200 OK"),
    ("edit_org", {"org": "x"}, "PATCH", "/api/v1/orgs/x", 422, {"message": "bad"}, "api error: bad"),
    ("create_org_label", {"org": "x", "name": "n", "color": "zz"}, "POST", "/api/v1/orgs/x/labels", 422,
     {"message": "bad color"}, "validation failed: bad color"),
    ("create_org_label", {"org": "x", "name": "n", "color": "c"}, "POST", "/api/v1/orgs/x/labels", 200, LABEL,
     "unexpected status code 200 OK"),
    ("edit_org_label", {"org": "x", "id": 9}, "PATCH", "/api/v1/orgs/x/labels/9", 404, {"message": "no label"},
     "not found: no label"),
    ("delete_org_label", {"org": "x", "id": 9}, "DELETE", "/api/v1/orgs/x/labels/9", 200, {},
     "unexpected status code 200 OK"),
    ("delete_org_label", {"org": "x", "id": 9}, "DELETE", "/api/v1/orgs/x/labels/9", 404, {}, "not found"),
    ("create_team", {"org": "x", "name": "t"}, "POST", "/api/v1/orgs/x/teams", 422, {"message": "exists"},
     "validation failed: exists"),
    ("create_team", {"org": "x", "name": "t"}, "POST", "/api/v1/orgs/x/teams", 200, TEAM,
     "unexpected status code 200 OK"),
    ("edit_team", {"id": 1, "name": "t"}, "PATCH", "/api/v1/teams/1", 404, {}, "not found"),
    ("edit_team", {"id": 1, "name": "t"}, "PATCH", "/api/v1/teams/1", 200, {"permission": "boss"}, NOT_STRUCTURED),
    ("delete_team", {"id": 1}, "DELETE", "/api/v1/teams/1", 200, {}, "unexpected status code 200 OK"),
    ("list_team_repos", {"id": 1}, "GET", "/api/v1/teams/1/repos", 404, {"message": "m"}, "not found: m"),
    ("list_team_members", {"id": 1}, "GET", "/api/v1/teams/1/members", 500, {},
     "unexpected status code 500 Internal Server Error"),
    ("add_team_repo", {"id": 1, "org": "o", "repo": "r"}, "PUT", "/api/v1/teams/1/repos/o/r", 403,
     {"message": "not the team's org"}, "access denied: not the team's org"),
    ("remove_team_repo", {"id": 1, "org": "o", "repo": "r"}, "DELETE", "/api/v1/teams/1/repos/o/r", 404, {},
     "not found"),
    ("add_team_member", {"id": 1, "username": "u"}, "PUT", "/api/v1/teams/1/members/u", 201, {},
     "unexpected status code 201 Created"),
    ("remove_team_member", {"id": 1, "username": "u"}, "DELETE", "/api/v1/teams/1/members/u", 404,
     {"message": "not in team"}, "not found: not in team"),
]


test_failed_request_texts = failed_request_test(FAILURES)


VISIBILITIES = "; expected one of public|limited|private"
PERMISSIONS = "; expected one of read|write|admin"
BAD_DATE = "invalid date (expected YYYY-MM-DD): "
UNDECODABLE = "failed to deserialize parameters: "

# Refusals of the tools themselves and of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("create_org", {"username": "x", "visibility": "Public "}, -32600, "unknown visibility `Public `" + VISIBILITIES),
    ("create_org", {"username": "x", "visibility": ""}, -32600, "unknown visibility ``" + VISIBILITIES),
    ("edit_org", {"org": "x", "visibility": "internal"}, -32600, "unknown visibility `internal`" + VISIBILITIES),
    ("create_team", {"org": "x", "name": "t", "permission": " read"}, -32600,
     "unknown permission ` read`" + PERMISSIONS),
    ("create_team", {"org": "x", "name": "t", "permission": ""}, -32600, "unknown permission ``" + PERMISSIONS),
    ("create_team", {"org": "x", "name": "t", "permission": "owner"}, -32600,
     "unknown permission `owner`" + PERMISSIONS),
    ("edit_team", {"id": 1, "name": "t", "permission": "None"}, -32600, "unknown permission `None`" + PERMISSIONS),
    ("list_org_activity", {"org": "x", "date": "2024-02-30"}, -32600, BAD_DATE + "day was not in range"),
    ("list_org_activity", {"org": "x", "date": "2023-02-29"}, -32600, BAD_DATE + "day was not in range"),
    ("list_org_activity", {"org": "x", "date": "2024-2-05"}, -32600,
     BAD_DATE + "the 'month' component could not be parsed"),
    ("list_org_activity", {"org": "x", "date": "2024-02-05T00:00:00Z"}, -32600,
     BAD_DATE + "unexpected trailing characters; the end of input was expected"),
    ("list_org_activity", {"org": "x", "date": ""}, -32600, BAD_DATE + "the 'year' component could not be parsed"),
    ("get_org", {"org": ".."}, -32600, 'invalid `org`: ".." cannot be used as a path segment'),
    ("is_org_member", {"org": "x", "username": "."}, -32600,
     'invalid `username`: "." cannot be used as a path segment'),
    ("is_org_public_member", {"org": "..", "username": "u"}, -32600,
     'invalid `org`: ".." cannot be used as a path segment'),
    ("get_org_member_count", {"org": "."}, -32600, 'invalid `org`: "." cannot be used as a path segment'),
    ("list_teams", {"org": ".."}, -32600, 'invalid `org`: ".." cannot be used as a path segment'),
    ("add_team_repo", {"id": 1, "org": "o", "repo": ".."}, -32600,
     'invalid `repo`: ".." cannot be used as a path segment'),
    ("remove_team_member", {"id": 1, "username": ".."}, -32600,
     'invalid `username`: ".." cannot be used as a path segment'),
    ("delete_org_label", {"org": ".", "id": 1}, -32600, 'invalid `org`: "." cannot be used as a path segment'),
    ("edit_team", {"id": 1}, -32602, "failed to deserialize parameters: missing field `name`"),
    ("create_org", {}, -32602, "failed to deserialize parameters: missing field `username`"),
    ("create_org_label", {"org": "x", "name": "n"}, -32602, "failed to deserialize parameters: missing field `color`"),
    ("is_org_member", {"org": "x", "Username": "u"}, -32602,
     "failed to deserialize parameters: missing field `username`"),
    ("list_orgs", {"page": -1}, -32602, UNDECODABLE + "invalid value: integer `-1`, expected u32"),
    ("list_team_repos", {"id": 1, "page": 4294967296}, -32602,
     UNDECODABLE + "invalid value: integer `4294967296`, expected u32"),
    ("delete_org_label", {"org": "x", "id": "7"}, -32602, UNDECODABLE + 'invalid type: string "7", expected i64'),
    ("edit_org_label", {"org": "x", "id": 1.5}, -32602,
     UNDECODABLE + "invalid type: floating point `1.5`, expected i64"),
    ("delete_team", {"id": 9223372036854775808}, -32602,
     UNDECODABLE + "invalid value: integer `9223372036854775808`, expected i64"),
    ("create_team", {"org": "x", "name": "t", "can_create_org_repo": "yes"}, -32602,
     'failed to deserialize parameters: invalid type: string "yes", expected a boolean'),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


EDIT_TOOLS = [("create_org", {"username": "x", "visibility": "bogus"}), ("edit_org", {"org": "x"}),
              ("conceal_org_member", {"org": "x", "username": "u"}),
              ("create_org_label", {"org": "x", "name": "n", "color": "c"}), ("edit_org_label", {"org": "x", "id": 1}),
              ("create_team", {"org": "x", "name": "t", "permission": "bogus"}), ("edit_team", {"id": 1, "name": "t"}),
              ("add_team_repo", {"id": 1, "org": "o", "repo": "r"}), ("add_team_member", {"id": 1, "username": "u"})]
DELETE_TOOLS = [("delete_org_label", {"org": "x", "id": 1}), ("delete_team", {"id": 1}),
                ("remove_team_repo", {"id": 1, "org": "o", "repo": "r"}),
                ("remove_team_member", {"id": 1, "username": "u"})]

test_tier_refusal_comes_first_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS)


@pytest.mark.parametrize("tool,args", [
    ("create_org", {"username": "x", "visibility": "bogus"}),
    ("edit_org", {"org": "x", "visibility": "bogus"}),
    ("list_org_activity", {"org": "x", "date": "2024-13-01"}),
    ("create_team", {"org": "x", "name": "t", "permission": "bogus"}),
    ("edit_team", {"id": 1, "name": "t", "permission": "bogus"}),
    ("is_org_member", {"org": "x", "username": "u"}),
    ("is_org_public_member", {"org": "x", "username": "u"}),
    ("get_org_member_count", {"org": "x"}),
])
def test_a_broken_credential_store_is_reported_before_the_arguments(tmp_path, tool, args):
    [answer] = with_broken_keys(tmp_path, [(tool, args)])
    assert is_broken_keys(answer)


# tool -> (required arguments in order, optional arguments)
SCHEMAS = {
    "list_orgs": ([], ["page"]),
    "list_my_orgs": ([], []),
    "get_org": (["org"], []),
    "list_org_activity": (["org"], ["date"]),
    "get_org_member_count": (["org"], []),
    "get_org_team_count": (["org"], []),
    "list_org_members": (["org"], ["page"]),
    "list_org_public_members": (["org"], ["page"]),
    "is_org_member": (["org", "username"], []),
    "is_org_public_member": (["org", "username"], []),
    "list_org_repos": (["org"], ["page"]),
    "list_org_labels": (["org"], []),
    "create_org": (["username"], ["description", "email", "full_name", "location", "repo_admin_change_team_access",
                                  "visibility", "website"]),
    "edit_org": (["org"], ["description", "email", "full_name", "location", "repo_admin_change_team_access",
                           "visibility", "website"]),
    "conceal_org_member": (["org", "username"], []),
    "create_org_label": (["org", "name", "color"], ["description", "exclusive"]),
    "edit_org_label": (["org", "id"], ["color", "description", "exclusive", "name"]),
    "delete_org_label": (["org", "id"], []),
    "list_teams": (["org"], []),
    "list_team_repos": (["id"], ["page"]),
    "list_team_members": (["id"], ["page"]),
    "create_team": (["org", "name"], ["can_create_org_repo", "description", "includes_all_repositories",
                                      "permission"]),
    "edit_team": (["id", "name"], ["can_create_org_repo", "description", "includes_all_repositories", "permission"]),
    "add_team_repo": (["id", "org", "repo"], []),
    "add_team_member": (["id", "username"], []),
    "delete_team": (["id"], []),
    "remove_team_repo": (["id", "org", "repo"], []),
    "remove_team_member": (["id", "username"], []),
}

test_schemas_and_tier_words = schema_test(SCHEMAS, EDIT_TOOLS, DELETE_TOOLS)
