"""The total-count header is read only by the listings that page by it and the tools that count with it: a listing
of one request shows its page whatever Forgejo sends in "X-Total-Count"."""
import pytest

from harness import tool_text
from tool_calls import NOT_STRUCTURED, call, client, error_of, forgejo  # noqa: F401  (fixtures)

OR = {"owner": "o", "repo": "r"}
ONE_REQUEST = [
    ("list_team_repos", {"id": 3}, "/api/v1/teams/3/repos"),
    ("list_org_repos", {"org": "acme"}, "/api/v1/orgs/acme/repos"),
    ("list_orgs", {}, "/api/v1/orgs"),
    ("list_org_activity", {"org": "acme"}, "/api/v1/orgs/acme/activities/feeds"),
    ("list_issue_comments", {**OR, "index": 2}, "/api/v1/repos/o/r/issues/2/comments"),
    ("list_repo_labels", OR, "/api/v1/repos/o/r/labels"),
    ("list_hooks", OR, "/api/v1/repos/o/r/hooks"),
    ("list_deploy_keys", OR, "/api/v1/repos/o/r/keys"),
    ("list_releases", OR, "/api/v1/repos/o/r/releases"),
    ("list_tags", OR, "/api/v1/repos/o/r/tags"),
    ("list_user_activity", {"username": "zoe"}, "/api/v1/users/zoe/activities/feeds"),
    ("list_user_repos", {"username": "zoe"}, "/api/v1/users/zoe/repos"),
    ("list_user_starred", {"username": "zoe"}, "/api/v1/users/zoe/starred"),
]
BAD_TOTALS = ["abc", "", "1 2"]


@pytest.mark.parametrize("total", BAD_TOTALS)
@pytest.mark.parametrize("tool,args,path", ONE_REQUEST, ids=[c[0] for c in ONE_REQUEST])
def test_a_listing_of_one_request_ignores_the_total(forgejo, client, tool, args, path, total):
    response, sent = call(forgejo, client, tool, args, "GET", path, body=[], headers={"X-Total-Count": total})
    assert tool_text(response) == "[]"
    assert len(sent) == 1


# Those that read it: the every-page listings, and the two own-account listings, which judge a count when it is sent.
READERS = [
    ("list_teams", {"org": "acme"}, "/api/v1/orgs/acme/teams"),
    ("list_my_repos", {}, "/api/v1/user/repos"),
    ("list_my_starred", {}, "/api/v1/user/starred"),
]


@pytest.mark.parametrize("total", BAD_TOTALS)
@pytest.mark.parametrize("tool,args,path", READERS, ids=[c[0] for c in READERS])
def test_the_readers_still_refuse_a_bad_total(forgejo, client, tool, args, path, total):
    response, _ = call(forgejo, client, tool, args, "GET", path, body=[], headers={"X-Total-Count": total})
    assert error_of(response) == (-32603, NOT_STRUCTURED)
