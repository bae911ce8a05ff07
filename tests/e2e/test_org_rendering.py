"""How the organization and team tools render what Forgejo sends: every declared field in declared order, null
for what is absent, URLs and date-times normalised, undeclared members dropped, large integers exact."""
import pytest

from test_repo_rendering import REPOSITORY, USER, answer, pretty, record
from tool_calls import client, fixture, fixture_text, forgejo  # noqa: F401  (fixtures)

ORGANIZATION = ["avatar_url", "description", "email", "full_name", "id", "location", "name",
                "repo_admin_change_team_access", "username", "visibility", "website"]
TEAM = ["can_create_org_repo", "description", "id", "includes_all_repositories", "name", "organization",
        "permission", "units", "units_map"]
LABEL = ["color", "description", "exclusive", "id", "is_archived", "name", "url"]
ACTIVITY = ["act_user", "act_user_id", "comment", "comment_id", "content", "created", "id", "is_private", "op_type",
            "ref_name", "repo", "repo_id", "user_id"]


@pytest.mark.parametrize("tool,args,method,path,status", [
    ("get_org", {"org": "acme"}, "GET", "/api/v1/orgs/acme", 200),
    ("create_org", {"username": "acme"}, "POST", "/api/v1/orgs", 201),
    ("edit_org", {"org": "acme"}, "PATCH", "/api/v1/orgs/acme", 200),
])
def test_organization(forgejo, client, tool, args, method, path, status):
    sent = fixture("organization.json")
    expected = record(ORGANIZATION, sent)  # avatar_url is plain text here, kept as sent
    assert expected["id"] == 9007199254740993 and expected["location"] is None
    text = answer(forgejo, client, tool, args, method, path, fixture_text("organization.json").encode(), status=status)
    assert text == pretty(expected)


def test_organization_lists(forgejo, client):
    sent = fixture("organization.json")
    expected = pretty([record(ORGANIZATION, sent), record(ORGANIZATION, {"id": 4})])
    body = b"[" + fixture_text("organization.json").encode() + b',{"id":4}]'
    assert answer(forgejo, client, "list_orgs", {}, "GET", "/api/v1/orgs", body) == expected
    assert answer(forgejo, client, "list_my_orgs", {}, "GET", "/api/v1/user/orgs", body) == expected


def test_team_with_its_organization(forgejo, client):
    sent = fixture("team.json")
    assert list(sent["units_map"]) == ["repo.issues", "repo.code"]
    expected = record(TEAM, sent, organization=record(ORGANIZATION, sent["organization"]),
                      units_map={"repo.code": "admin", "repo.issues": "write"})  # a map comes out with sorted keys
    single = answer(forgejo, client, "create_team", {"org": "acme", "name": "Owners"}, "POST",
                    "/api/v1/orgs/acme/teams", fixture_text("team.json").encode(), status=201)
    assert single == pretty(expected)
    edited = answer(forgejo, client, "edit_team", {"id": 12, "name": "Owners"}, "PATCH", "/api/v1/teams/12", sent)
    assert edited == pretty(expected)
    listed = answer(forgejo, client, "list_teams", {"org": "acme"}, "GET", "/api/v1/orgs/acme/teams", [sent],
                    headers={"X-Total-Count": "1"})
    assert listed == pretty([expected])


def test_org_labels(forgejo, client):
    full, bare = fixture("org_labels.json")
    expected = [record(LABEL, full), record(LABEL, bare)]
    listed = answer(forgejo, client, "list_org_labels", {"org": "acme"}, "GET", "/api/v1/orgs/acme/labels",
                    fixture_text("org_labels.json").encode(), headers={"X-Total-Count": "2"})
    assert listed == pretty(expected)
    created = answer(forgejo, client, "create_org_label", {"org": "acme", "name": "", "color": "#00AABB"}, "POST",
                     "/api/v1/orgs/acme/labels", bare, status=201)
    assert created == pretty(expected[1])
    edited = answer(forgejo, client, "edit_org_label", {"org": "acme", "id": 5}, "PATCH", "/api/v1/orgs/acme/labels/5",
                    full)
    assert edited == pretty(expected[0])


def test_org_activity_with_user_and_repository(forgejo, client):
    (sent,) = fixture("org_activities.json")
    user = record(USER, sent["act_user"], avatar_url="http://forge.example/avatars/7", html_url=None,
                  created="2020-05-06T07:08:09Z")
    repo = record(REPOSITORY, sent["repo"], html_url="https://forge.example/acme/widgets",
                  ssh_url="ssh://git@forge.example/acme/widgets.git")
    expected = [record(ACTIVITY, sent, act_user=user, repo=repo, created="2024-02-29T23:59:59.5+01:00")]
    text = answer(forgejo, client, "list_org_activity", {"org": "acme"}, "GET", "/api/v1/orgs/acme/activities/feeds",
                  fixture_text("org_activities.json").encode())
    assert text == pretty(expected)


@pytest.mark.parametrize("tool,args,path", [
    ("list_org_members", {"org": "acme"}, "/api/v1/orgs/acme/members"),
    ("list_org_public_members", {"org": "acme"}, "/api/v1/orgs/acme/public_members"),
    ("list_team_members", {"id": 3}, "/api/v1/teams/3/members"),
])
def test_member_lists_render_users(forgejo, client, tool, args, path):
    (sent,) = fixture("org_activities.json")
    user = record(USER, sent["act_user"], avatar_url="http://forge.example/avatars/7", html_url=None,
                  created="2020-05-06T07:08:09Z")
    assert answer(forgejo, client, tool, args, "GET", path, [sent["act_user"]]) == pretty([user])


@pytest.mark.parametrize("tool,args,path", [
    ("list_org_repos", {"org": "acme"}, "/api/v1/orgs/acme/repos"),
    ("list_team_repos", {"id": 3}, "/api/v1/teams/3/repos"),
])
def test_repository_lists(forgejo, client, tool, args, path):
    sent = fixture("repository_awkward.json")
    text = answer(forgejo, client, tool, args, "GET", path, b"[" + fixture_text("repository_awkward.json").encode() +
                  b"]")
    single = answer(forgejo, client, "get_repo", {"owner": "acme", "repo": "widgets"}, "GET",
                    "/api/v1/repos/acme/widgets", sent)
    assert text == "[\n  " + single.replace("\n", "\n  ") + "\n]"
