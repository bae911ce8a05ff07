"""How the pull request tools render what Forgejo sends: every declared field in declared order, null for what
is absent, date-times and typed URLs normalised, undeclared members dropped, other texts as they came."""
import pytest

from harness import tool_text
from test_repo_rendering import USER, pretty, record
from tool_calls import client, fixture, fixture_text, forgejo  # noqa: F401  (fixtures)

PULL_REQUEST = [
    "additions", "allow_maintainer_edit", "assignee", "assignees", "base", "body", "changed_files", "closed_at",
    "comments", "created_at", "deletions", "diff_url", "draft", "due_date", "flow", "head", "html_url", "id",
    "is_locked", "labels", "merge_base", "merge_commit_sha", "mergeable", "merged", "merged_at", "merged_by",
    "milestone", "number", "patch_url", "pin_order", "requested_reviewers", "requested_reviewers_teams",
    "review_comments", "state", "title", "updated_at", "url", "user"]
PR_BRANCH = ["label", "ref", "repo", "repo_id", "sha"]
LABEL = ["color", "description", "exclusive", "id", "is_archived", "name", "url"]
MILESTONE = ["closed_at", "closed_issues", "created_at", "description", "due_on", "id", "open_issues", "state",
             "title", "updated_at"]
COMPARE = ["commits", "files", "total_commits"]
COMMIT = ["author", "commit", "committer", "created", "files", "html_url", "parents", "sha", "stats", "url"]
REPO_COMMIT = ["author", "committer", "message", "tree", "url", "verification"]
COMMIT_USER = ["date", "email", "name"]
COMMIT_META = ["created", "sha", "url"]
AFFECTED_FILE = ["filename", "status"]
STATS = ["additions", "deletions", "total"]
CHANGED_FILE = ["additions", "changes", "contents_url", "deletions", "filename", "html_url", "previous_filename",
                "raw_url", "status"]
PULL_REVIEW = ["body", "comments_count", "commit_id", "dismissed", "html_url", "id", "official", "pull_request_url",
               "stale", "state", "submitted_at", "team", "updated_at", "user"]
REVIEW_COMMENT = ["body", "commit_id", "created_at", "diff_hunk", "html_url", "id", "original_commit_id",
                  "original_position", "path", "position", "pull_request_review_id", "pull_request_url", "resolver",
                  "updated_at", "user"]
OR = {"owner": "acme", "repo": "widgets"}
API = "/api/v1/repos/acme/widgets"


def answer(forgejo, client, tool, args, path, name, headers=None):
    forgejo.route("GET", path, body=fixture_text(name).encode(), headers=headers)
    return tool_text(client.call_tool(tool, args))


def test_pull_request_with_awkward_fields(forgejo, client):
    sent = fixture("pull_request_awkward.json")
    expected = record(
        PULL_REQUEST, sent,
        created_at="2024-01-02T03:04:05.5Z",           # zero offset as Z, trailing zeros dropped
        updated_at="2024-01-03T10:00:00Z",
        user=record(USER, sent["user"], html_url=None, avatar_url="https://forge.example/avatars/3"),
        labels=[record(LABEL, sent["labels"][0])],
        head=record(PR_BRANCH, sent["head"]),
        base=record(PR_BRANCH, sent["base"]),
        milestone=record(MILESTONE, sent["milestone"], due_on="2025-12-31T23:59:59Z"))
    assert expected["html_url"] == "" and expected["closed_at"] == "2024-01-04T05:06:07+01:00"
    text = answer(forgejo, client, "get_pull_request", {**OR, "index": 12}, f"{API}/pulls/12",
                  "pull_request_awkward.json")
    assert text == pretty(expected)
    text = answer(forgejo, client, "get_pull_request_by_base_head", {**OR, "base": "main", "head": "alice:topic"},
                  f"{API}/pulls/main/alice%3Atopic", "pull_request_awkward.json")
    assert text == pretty(expected)


def test_compare_with_commits_and_files(forgejo, client):
    sent = fixture("compare.json")
    commit = sent["commits"][0]
    changed = record(CHANGED_FILE, sent["files"][0])
    expected = record(COMPARE, sent, files=[record(AFFECTED_FILE, sent["files"][0])], commits=[record(
        COMMIT, commit,
        commit=record(REPO_COMMIT, commit["commit"],
                      author=record(COMMIT_USER, commit["commit"]["author"], date="2024-05-06T07:08:09+02:00"),
                      tree=record(COMMIT_META, commit["commit"]["tree"], url=None)),
        files=[record(AFFECTED_FILE, commit["files"][0])],
        stats=record(STATS, commit["stats"]),
        parents=[record(COMMIT_META, commit["parents"][0],
                        url="https://forge.example/api/v1/repos/acme/widgets/git/commits/p1")])])
    text = answer(forgejo, client, "compare_refs", {**OR, "basehead": "main...topic"}, f"{API}/compare/main...topic",
                  "compare.json")
    assert text == pretty(expected)
    # the same records, listed over pages
    forgejo.route("GET", f"{API}/pulls/12/files", body=sent["files"], headers={"X-Total-Count": "1"})
    assert tool_text(client.call_tool("list_pull_request_files", {**OR, "index": 12})) == pretty([changed])
    forgejo.route("GET", f"{API}/pulls/12/commits", body=sent["commits"], headers={"X-Total-Count": "1"})
    assert tool_text(client.call_tool("list_pull_request_commits", {**OR, "index": 12})) == pretty(expected["commits"])


@pytest.mark.parametrize("tool,args,path,name,fields,normalised", [
    ("list_pull_request_reviews", {**OR, "index": 12}, f"{API}/pulls/12/reviews", "pull_reviews.json", PULL_REVIEW,
     [{"user": "user", "submitted_at": "2024-02-29T23:59:59.25-05:30"}, {}]),
    ("get_pull_request_review_comments", {**OR, "index": 12, "review_id": 5}, f"{API}/pulls/12/reviews/5/comments",
     "pull_review_comments.json", REVIEW_COMMENT, [{"user": "user", "created_at": "2024-03-01T10:00:00.000000001Z"}]),
])
def test_review_lists(forgejo, client, tool, args, path, name, fields, normalised):
    sent = fixture(name)
    expected = []
    for item, changes in zip(sent, normalised):
        changes = {k: record(USER, item[k]) if v == "user" else v for k, v in changes.items()}
        expected.append(record(fields, item, **changes))
    text = answer(forgejo, client, tool, args, path, name, headers={"X-Total-Count": str(len(sent))})
    assert text == pretty(expected)
