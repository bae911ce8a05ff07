"""How the issue, comment, label, attachment and template tools render what Forgejo sends: every declared field in
declared order, null for what is absent, date-times and URLs normalised, undeclared members dropped, text kept."""
import json

from harness import tool_text
from tool_calls import client, fixture, fixture_text, forgejo, sorted_keys  # noqa: F401  (fixtures)

ISSUE = ["assets", "assignee", "assignees", "body", "closed_at", "comments", "created_at", "due_date", "html_url", "id",
         "is_locked", "labels", "milestone", "number", "original_author", "original_author_id", "pin_order",
         "pull_request", "ref", "repository", "state", "title", "updated_at", "url", "user"]
USER = ["active", "avatar_url", "created", "description", "email", "followers_count", "following_count", "full_name",
        "html_url", "id", "is_admin", "language", "last_login", "location", "login", "login_name", "prohibit_login",
        "pronouns", "restricted", "source_id", "starred_repos_count", "visibility", "website"]
LABEL = ["color", "description", "exclusive", "id", "is_archived", "name", "url"]
MILESTONE = ["closed_at", "closed_issues", "created_at", "description", "due_on", "id", "open_issues", "state",
             "title", "updated_at"]
ATTACHMENT = ["browser_download_url", "created_at", "download_count", "id", "name", "size", "type", "uuid"]
PR_META = ["draft", "html_url", "merged", "merged_at"]
REPO_META = ["full_name", "id", "name", "owner"]
COMMENT = ["assets", "body", "created_at", "html_url", "id", "issue_url", "original_author", "original_author_id",
           "pull_request_url", "updated_at", "user"]
TEMPLATE = ["about", "body", "content", "file_name", "labels", "name", "ref", "title"]
FORM_FIELD = ["attributes", "id", "type", "validations", "visible"]
CONTACT_LINK = ["about", "name", "url"]


def record(fields, sent, **rendered):
    """Every field in order: as Forgejo sent it unless `rendered` says otherwise, null when absent."""
    assert not set(rendered) - set(fields)
    return {f: rendered[f] if f in rendered else sent.get(f) for f in fields}


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def answer(forgejo, client, tool, args, path, body, status=200):
    forgejo.route("GET" if status == 200 else "POST", path, status=status, body=body)
    return tool_text(client.call_tool(tool, args))


def expected_issue():
    sent = fixture("issue_awkward.json")
    user = record(USER, sent["user"], avatar_url="http://forge.example/avatars/7", created="2020-05-06T07:08:09Z")
    labels = [record(LABEL, label) for label in sent["labels"]]
    asset = record(ATTACHMENT, sent["assets"][0], created_at="2024-02-29T12:00:00.1+01:00")
    return record(ISSUE, sent, user=user, labels=labels, assets=[asset],
                  milestone=record(MILESTONE, sent["milestone"]),
                  pull_request=record(PR_META, sent["pull_request"]),
                  repository=record(REPO_META, sent["repository"]),
                  created_at="2024-01-02T03:04:05Z", updated_at="2024-01-02T03:04:05.25+02:00")


def test_issue_with_awkward_fields(forgejo, client):
    body = fixture_text("issue_awkward.json").encode()
    expected = pretty(expected_issue())
    assert answer(forgejo, client, "get_issue", {"owner": "acme", "repo": "widgets", "index": 12},
                  "/api/v1/repos/acme/widgets/issues/12", body) == expected
    listed = answer(forgejo, client, "list_issues", {"owner": "acme", "repo": "widgets"},
                    "/api/v1/repos/acme/widgets/issues", b"[" + body + b"]")
    assert listed == pretty([expected_issue()])
    created = answer(forgejo, client, "create_issue", {"owner": "acme", "repo": "widgets", "title": "x"},
                     "/api/v1/repos/acme/widgets/issues", body, status=201)
    assert created == expected


def test_comments(forgejo, client):
    first, bare = fixture("comments.json")
    expected = [record(COMMENT, first, updated_at="2024-03-01T10:00:00.000000001Z"), record(COMMENT, bare)]
    text = answer(forgejo, client, "list_issue_comments", {"owner": "acme", "repo": "widgets", "index": 12},
                  "/api/v1/repos/acme/widgets/issues/12/comments", fixture_text("comments.json").encode())
    assert text == pretty(expected)


def test_comment_times_with_a_leap_second_and_a_long_fraction(forgejo, client):
    first, bare = fixture("comments.json")
    sent = [{**first, "created_at": "1990-12-31T23:59:60Z", "updated_at": "2024-03-01T10:00:00.0000000012+01:00"}, bare]
    expected = [record(COMMENT, sent[0], created_at="1990-12-31T23:59:59.999999999Z",
                       updated_at="2024-03-01T10:00:00.000000001+01:00"), record(COMMENT, bare)]
    text = answer(forgejo, client, "list_issue_comments", {"owner": "acme", "repo": "widgets", "index": 12},
                  "/api/v1/repos/acme/widgets/issues/12/comments", json.dumps(sent).encode())
    assert text == pretty(expected)


def test_attachments_listed(forgejo, client):
    sent = fixture("issue_awkward.json")["assets"] + [{"id": 22, "type": None, "browser_download_url": ""}]
    expected = [record(ATTACHMENT, sent[0], created_at="2024-02-29T12:00:00.1+01:00"),
                record(ATTACHMENT, sent[1], browser_download_url=None)]
    text = answer(forgejo, client, "list_issue_attachments", {"owner": "acme", "repo": "widgets", "index": 12},
                  "/api/v1/repos/acme/widgets/issues/12/assets", sent)
    assert text == pretty(expected)


def test_issue_templates_and_config(forgejo, client):
    bug, plain = fixture("issue_templates.json")
    fields = [record(FORM_FIELD, f, attributes=sorted_keys(f.get("attributes"))) for f in bug["body"]]
    assert list(bug["body"][0]["attributes"]) == ["value", "label", "options"]
    assert '"options": [\n        {\n          "a": {\n            "b": 3,' in pretty(fields)  # sorted at every depth
    expected = [record(TEMPLATE, bug, body=fields), record(TEMPLATE, plain)]
    text = answer(forgejo, client, "get_issue_templates", {"owner": "acme", "repo": "widgets"},
                  "/api/v1/repos/acme/widgets/issue_templates", fixture_text("issue_templates.json").encode())
    assert text == pretty(expected)

    config = fixture("issue_config.json")
    expected = {"blank_issues_enabled": False,
                "contact_links": [record(CONTACT_LINK, link) for link in config["contact_links"]]}
    text = answer(forgejo, client, "get_issue_config", {"owner": "acme", "repo": "widgets"},
                  "/api/v1/repos/acme/widgets/issue_config", fixture_text("issue_config.json").encode())
    assert text == pretty(expected)
