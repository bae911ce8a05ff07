"""How the repository administration and Actions tools render what Forgejo sends: every declared field in
declared order, null for what is absent, date-times normalised, undeclared members dropped."""
from harness import tool_text
from test_repo_rendering import REPOSITORY, USER, pretty, record
from tool_calls import client, fixture, fixture_text, forgejo, sorted_keys  # noqa: F401  (fixtures)

LABEL = ["color", "description", "exclusive", "id", "is_archived", "name", "url"]
DEPLOY_KEY = ["created_at", "fingerprint", "id", "key", "key_id", "read_only", "repository", "title", "url"]
BRANCH_PROTECTION = [
    "apply_to_admins", "approvals_whitelist_teams", "approvals_whitelist_username", "block_on_official_review_requests",
    "block_on_outdated_branch", "block_on_rejected_reviews", "branch_name", "created_at", "dismiss_stale_approvals",
    "enable_approvals_whitelist", "enable_merge_whitelist", "enable_push", "enable_push_whitelist",
    "enable_status_check", "ignore_stale_approvals", "merge_whitelist_teams", "merge_whitelist_usernames",
    "protected_file_patterns", "push_whitelist_deploy_keys", "push_whitelist_teams", "push_whitelist_usernames",
    "require_signed_commits", "required_approvals", "rule_name", "status_check_contexts", "unprotected_file_patterns",
    "updated_at"]
HOOK = ["active", "authorization_header", "branch_filter", "config", "content_type", "created_at", "events", "id",
        "metadata", "type", "updated_at", "url"]
ACTION_TASK = ["created_at", "display_title", "event", "head_branch", "head_sha", "id", "name", "run_number",
               "run_started_at", "status", "updated_at", "url", "workflow_id"]
ACTION_VARIABLE = ["data", "name", "owner_id", "repo_id"]
SECRET = ["created_at", "name"]
PERMISSION = ["permission", "role_name", "user"]


def answer(forgejo, client, tool, args, method, path, name, status=200, headers=None):
    forgejo.route(method, path, status=status, body=fixture_text(name).encode(), headers=headers)
    return tool_text(client.call_tool(tool, args))


def test_labels(forgejo, client):
    first, second = fixture("admin_labels.json")
    expected = [record(LABEL, first), record(LABEL, second)]
    text = answer(forgejo, client, "list_repo_labels", {"owner": "acme", "repo": "widgets"}, "GET",
                  "/api/v1/repos/acme/widgets/labels", "admin_labels.json")
    assert text == pretty(expected)


def test_deploy_key_with_its_repository(forgejo, client):
    sent = fixture("admin_deploy_key.json")
    expected = record(DEPLOY_KEY, sent, created_at="2024-03-04T05:06:07Z",
                      repository=record(REPOSITORY, sent["repository"]))
    text = answer(forgejo, client, "get_deploy_key", {"owner": "acme", "repo": "widgets", "id": 3}, "GET",
                  "/api/v1/repos/acme/widgets/keys/3", "admin_deploy_key.json")
    assert text == pretty(expected)


def test_branch_protection(forgejo, client):
    sent = fixture("admin_branch_protection.json")
    expected = record(BRANCH_PROTECTION, sent, updated_at="2024-01-01T00:00:00.5Z")
    text = answer(forgejo, client, "get_branch_protection", {"owner": "acme", "repo": "widgets", "name": "release/*"},
                  "GET", "/api/v1/repos/acme/widgets/branch_protections/release%2F%2A", "admin_branch_protection.json")
    assert text == pretty(expected)


def test_hook_with_masked_authorization(forgejo, client):
    sent = fixture("admin_hook.json")
    assert list(sent["config"]) == ["url", "content_type", "http_method"]
    expected = record(HOOK, sent, authorization_header="********", created_at="2024-02-03T04:05:06.1Z",
                      updated_at="2024-02-03T04:05:06Z", config=sorted_keys(sent["config"]),
                      metadata=sorted_keys(sent["metadata"]))
    text = answer(forgejo, client, "get_hook", {"owner": "acme", "repo": "widgets", "id": 5}, "GET",
                  "/api/v1/repos/acme/widgets/hooks/5", "admin_hook.json")
    assert text == pretty(expected) and "hook-credential" not in text


def test_action_tasks(forgejo, client):
    sent = fixture("admin_action_tasks.json")
    full, bare = sent["workflow_runs"]
    expected = {"total_count": 41,
                "workflow_runs": [record(ACTION_TASK, full, created_at="2024-05-06T07:08:09Z",
                                         updated_at="2024-05-06T07:09:09.25+02:00"),
                                  record(ACTION_TASK, bare)]}
    text = answer(forgejo, client, "list_action_tasks", {"owner": "acme", "repo": "widgets"}, "GET",
                  "/api/v1/repos/acme/widgets/actions/tasks", "admin_action_tasks.json")
    assert text == pretty(expected)


def test_variables_secrets_and_permission(forgejo, client):
    variables = [record(ACTION_VARIABLE, v) for v in fixture("admin_variables.json")]
    text = answer(forgejo, client, "list_org_variables", {"org": "acme"}, "GET", "/api/v1/orgs/acme/actions/variables",
                  "admin_variables.json", headers={"X-Total-Count": "2"})
    assert text == pretty(variables)

    secrets = fixture("admin_secrets.json")
    expected = [record(SECRET, secrets[0], created_at="2024-01-02T03:04:05Z"), record(SECRET, secrets[1])]
    text = answer(forgejo, client, "list_repo_secrets", {"owner": "acme", "repo": "widgets"}, "GET",
                  "/api/v1/repos/acme/widgets/actions/secrets", "admin_secrets.json", headers={"X-Total-Count": "2"})
    assert text == pretty(expected) and "never-sent" not in text

    sent = fixture("admin_collaborator_permission.json")
    user = record(USER, sent["user"], created="2020-01-01T00:00:00Z", avatar_url="https://forge.example/avatars/4",
                  html_url=None)
    text = answer(forgejo, client, "get_collaborator_permission",
                  {"owner": "acme", "repo": "widgets", "collaborator": "ann"}, "GET",
                  "/api/v1/repos/acme/widgets/collaborators/ann/permission", "admin_collaborator_permission.json")
    assert text == pretty(record(PERMISSION, sent, user=user))
