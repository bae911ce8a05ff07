"""Repository labels, deploy keys, branch protection rules and collaborators end to end: the request on the
wire, the answer text, the refusals."""
import json

from harness import tool_text
from tool_calls import (client, compact, failed_request_test, forgejo, is_broken_keys, refusal_test,  # noqa: F401
                        tier_test, wire_test, with_broken_keys)

OR = {"owner": "o", "repo": "r"}
LABEL = {"id": 7, "name": "bug", "color": "ee0701"}
LABEL_OPTION = ["color", "description", "exclusive", "is_archived", "name"]
KEY = {"id": 3, "title": "ci", "read_only": True}
PROTECTION = {"rule_name": "main", "branch_name": "main"}
EDIT_PROTECTION_OPTION = [
    "apply_to_admins", "approvals_whitelist_teams", "approvals_whitelist_username", "block_on_official_review_requests",
    "block_on_outdated_branch", "block_on_rejected_reviews", "dismiss_stale_approvals", "enable_approvals_whitelist",
    "enable_merge_whitelist", "enable_push", "enable_push_whitelist", "enable_status_check", "ignore_stale_approvals",
    "merge_whitelist_teams", "merge_whitelist_usernames", "protected_file_patterns", "push_whitelist_deploy_keys",
    "push_whitelist_teams", "push_whitelist_usernames", "require_signed_commits", "required_approvals",
    "status_check_contexts", "unprotected_file_patterns"]
CREATE_PROTECTION_OPTION = sorted(EDIT_PROTECTION_OPTION + ["branch_name", "rule_name"])
SIX = {"enable_push": True, "enable_status_check": False, "status_check_contexts": ["ci/build", "lint"],
       "required_approvals": 2, "block_on_outdated_branch": True, "require_signed_commits": False}
PERMISSION = {"permission": "write", "role_name": "write", "user": {"login": "ann"}}


# (tool, arguments, answer (status, body), the request: method, raw path, query, compact body or None,
#  expected text or None)
WIRE = [
    ("list_repo_labels", OR, (200, []), ("GET", "/api/v1/repos/o/r/labels", "", None), "[]"),
    ("list_repo_labels", {"owner": "a/b", "repo": "ü x"}, (200, [LABEL]),
     ("GET", "/api/v1/repos/a%2Fb/%C3%BC%20x/labels", "", None), None),
    ("create_repo_label", {**OR, "name": "bug", "color": "#00aabb"}, (201, LABEL),
     ("POST", "/api/v1/repos/o/r/labels", "", compact(LABEL_OPTION, name="bug", color="#00aabb")), None),
    ("create_repo_label", {**OR, "name": "", "color": "00AABB", "description": None, "exclusive": False},
     (201, LABEL),
     ("POST", "/api/v1/repos/o/r/labels", "", compact(LABEL_OPTION, name="", color="00AABB", exclusive=False)),
     None),
    ("create_repo_label", {**OR, "name": "n", "color": " red ", "description": "d", "exclusive": True},
     (201, LABEL),
     ("POST", "/api/v1/repos/o/r/labels", "",
      compact(LABEL_OPTION, name="n", color=" red ", description="d", exclusive=True)), None),
    ("edit_repo_label", {**OR, "id": 7}, (200, LABEL),
     ("PATCH", "/api/v1/repos/o/r/labels/7", "", compact(LABEL_OPTION)), None),
    ("edit_repo_label", {**OR, "id": -3, "name": "", "color": None, "description": "", "exclusive": False},
     (200, LABEL),
     ("PATCH", "/api/v1/repos/o/r/labels/-3", "", compact(LABEL_OPTION, name="", description="", exclusive=False)),
     None),
    ("delete_repo_label", {**OR, "id": 7}, (204, None), ("DELETE", "/api/v1/repos/o/r/labels/7", "", None),
     '{\n  "deleted": true,\n  "id": 7\n}'),
    ("delete_repo_label", {**OR, "id": -9223372036854775808}, (204, None),
     ("DELETE", "/api/v1/repos/o/r/labels/-9223372036854775808", "", None),
     '{\n  "deleted": true,\n  "id": -9223372036854775808\n}'),
    ("list_deploy_keys", OR, (200, []), ("GET", "/api/v1/repos/o/r/keys", "", None), "[]"),
    ("list_deploy_keys", {"owner": "a/b", "repo": "r"}, (200, [KEY]), ("GET", "/api/v1/repos/a%2Fb/r/keys", "", None),
     None),
    ("get_deploy_key", {**OR, "id": 3}, (200, KEY), ("GET", "/api/v1/repos/o/r/keys/3", "", None), None),
    ("get_deploy_key", {**OR, "id": -3}, (200, KEY), ("GET", "/api/v1/repos/o/r/keys/-3", "", None), None),
    ("create_deploy_key", {**OR, "title": "ci", "key": "ssh-ed25519 AAAA"}, (201, KEY),
     ("POST", "/api/v1/repos/o/r/keys", "", '{"key":"ssh-ed25519 AAAA","read_only":null,"title":"ci"}'), None),
    ("create_deploy_key", {**OR, "title": "", "key": " K ", "read_only": False}, (201, KEY),
     ("POST", "/api/v1/repos/o/r/keys", "", '{"key":" K ","read_only":false,"title":""}'), None),
    ("create_deploy_key", {**OR, "title": "t", "key": "k", "read_only": True}, (201, KEY),
     ("POST", "/api/v1/repos/o/r/keys", "", '{"key":"k","read_only":true,"title":"t"}'), None),
    ("delete_deploy_key", {**OR, "id": 7}, (204, None), ("DELETE", "/api/v1/repos/o/r/keys/7", "", None),
     '{\n  "deleted": true,\n  "id": 7\n}'),
    ("delete_deploy_key", {**OR, "id": -7}, (204, None), ("DELETE", "/api/v1/repos/o/r/keys/-7", "", None),
     '{\n  "deleted": true,\n  "id": -7\n}'),
    ("list_branch_protections", OR, (200, []), ("GET", "/api/v1/repos/o/r/branch_protections", "", None), "[]"),
    ("get_branch_protection", {**OR, "name": "release/*"}, (200, PROTECTION),
     ("GET", "/api/v1/repos/o/r/branch_protections/release%2F%2A", "", None), None),
    ("create_branch_protection", {**OR, "rule_name": "main"}, (201, PROTECTION),
     ("POST", "/api/v1/repos/o/r/branch_protections", "", compact(CREATE_PROTECTION_OPTION, rule_name="main")),
     None),
    ("create_branch_protection", {**OR, "rule_name": "release/*", **SIX}, (201, PROTECTION),
     ("POST", "/api/v1/repos/o/r/branch_protections", "",
      compact(CREATE_PROTECTION_OPTION, rule_name="release/*", **SIX)), None),
    ("create_branch_protection", {**OR, "rule_name": "", "enable_push": None, "status_check_contexts": [],
                                  "required_approvals": 0}, (201, PROTECTION),
     ("POST", "/api/v1/repos/o/r/branch_protections", "",
      compact(CREATE_PROTECTION_OPTION, rule_name="", status_check_contexts=[], required_approvals=0)), None),
    ("edit_branch_protection", {**OR, "name": "main"}, (200, PROTECTION),
     ("PATCH", "/api/v1/repos/o/r/branch_protections/main", "", compact(EDIT_PROTECTION_OPTION)), None),
    ("edit_branch_protection", {**OR, "name": "a b*", "rule_name": "ignored", **SIX, "required_approvals": -1},
     (200, PROTECTION),
     ("PATCH", "/api/v1/repos/o/r/branch_protections/a%20b%2A", "",
      compact(EDIT_PROTECTION_OPTION, **{**SIX, "required_approvals": -1})), None),
    ("delete_branch_protection", {**OR, "name": "release/*"}, (204, None),
     ("DELETE", "/api/v1/repos/o/r/branch_protections/release%2F%2A", "", None),
     '{\n  "deleted": true,\n  "name": "release/*"\n}'),
    ("list_collaborators", OR, (200, []), ("GET", "/api/v1/repos/o/r/collaborators", "", None), "[]"),
    ("get_collaborator_permission", {**OR, "collaborator": "Ann Lee"}, (200, PERMISSION),
     ("GET", "/api/v1/repos/o/r/collaborators/Ann%20Lee/permission", "", None), None),
    ("add_collaborator", {**OR, "collaborator": "ann"}, (204, None),
     ("PUT", "/api/v1/repos/o/r/collaborators/ann", "", '{"permission":"write"}'),
     '{\n  "added": true,\n  "collaborator": "ann"\n}'),
    ("add_collaborator", {**OR, "collaborator": "a/b", "permission": None}, (204, None),
     ("PUT", "/api/v1/repos/o/r/collaborators/a%2Fb", "", '{"permission":"write"}'),
     '{\n  "added": true,\n  "collaborator": "a/b"\n}'),
    ("add_collaborator", {**OR, "collaborator": "ann", "permission": "read"}, (204, None),
     ("PUT", "/api/v1/repos/o/r/collaborators/ann", "", '{"permission":"read"}'), None),
    ("add_collaborator", {**OR, "collaborator": "ann", "permission": "admin"}, (204, None),
     ("PUT", "/api/v1/repos/o/r/collaborators/ann", "", '{"permission":"admin"}'), None),
    ("remove_collaborator", {**OR, "collaborator": "a/b"}, (204, None),
     ("DELETE", "/api/v1/repos/o/r/collaborators/a%2Fb", "", None),
     '{\n  "collaborator": "a/b",\n  "removed": true\n}'),
]


test_request_on_the_wire = wire_test(WIRE)


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("list_repo_labels", OR, "GET", "/api/v1/repos/o/r/labels", 404, {"message": "no repo"}, "not found: no repo"),
    ("create_repo_label", {**OR, "name": "n", "color": "zz"}, "POST", "/api/v1/repos/o/r/labels", 422,
     {"message": "bad color"}, "validation failed: bad color"),
    ("create_repo_label", {**OR, "name": "n", "color": "c"}, "POST", "/api/v1/repos/o/r/labels", 200, LABEL,
     "unexpected status code 200 OK"),
    ("edit_repo_label", {**OR, "id": 1}, "PATCH", "/api/v1/repos/o/r/labels/1", 404, {}, "not found"),
    ("delete_repo_label", {**OR, "id": 1}, "DELETE", "/api/v1/repos/o/r/labels/1", 200, {},
     "unexpected status code 200 OK"),
    ("get_deploy_key", {**OR, "id": 3}, "GET", "/api/v1/repos/o/r/keys/3", 404, {"message": "no key"},
     "not found: no key"),
    ("create_deploy_key", {**OR, "title": "t", "key": "k"}, "POST", "/api/v1/repos/o/r/keys", 422,
     {"message": "bad key"}, "validation failed: bad key"),
    ("create_deploy_key", {**OR, "title": "t", "key": "k"}, "POST", "/api/v1/repos/o/r/keys", 200, KEY,
     "unexpected status code 200 OK"),
    ("delete_deploy_key", {**OR, "id": 3}, "DELETE", "/api/v1/repos/o/r/keys/3", 403, {"message": "no"},
     "access denied: no"),
    ("delete_deploy_key", {**OR, "id": 3}, "DELETE", "/api/v1/repos/o/r/keys/3", 200, {},
     "unexpected status code 200 OK"),
    ("get_branch_protection", {**OR, "name": "x"}, "GET", "/api/v1/repos/o/r/branch_protections/x", 404, {},
     "not found"),
    ("create_branch_protection", {**OR, "rule_name": "x"}, "POST", "/api/v1/repos/o/r/branch_protections", 403,
     {"message": "admins only"}, "access denied: admins only"),
    ("create_branch_protection", {**OR, "rule_name": "x"}, "POST", "/api/v1/repos/o/r/branch_protections", 423,
     {"message": "archived"}, "repo archived: archived"),
    ("edit_branch_protection", {**OR, "name": "x"}, "PATCH", "/api/v1/repos/o/r/branch_protections/x", 422,
     {"message": "bad"}, "validation failed: bad"),
    ("delete_branch_protection", {**OR, "name": "x"}, "DELETE", "/api/v1/repos/o/r/branch_protections/x", 200, {},
     "unexpected status code 200 OK"),
    ("get_collaborator_permission", {**OR, "collaborator": "x"}, "GET",
     "/api/v1/repos/o/r/collaborators/x/permission", 403, {"message": "no"}, "access denied: no"),
    ("add_collaborator", {**OR, "collaborator": "x"}, "PUT", "/api/v1/repos/o/r/collaborators/x", 422,
     {"message": "bad user"}, "validation failed: bad user"),
    ("add_collaborator", {**OR, "collaborator": "x"}, "PUT", "/api/v1/repos/o/r/collaborators/x", 200, {},
     "unexpected status code 200 OK"),
    ("remove_collaborator", {**OR, "collaborator": "x"}, "DELETE", "/api/v1/repos/o/r/collaborators/x", 404, {},
     "not found"),
]


test_failed_request_texts = failed_request_test(FAILURES)


# Refusals of the tools themselves and of argument decoding: nothing reaches Forgejo.
REFUSALS = [
    ("edit_repo_label", {**OR, "id": "7"}, -32602,
     'failed to deserialize parameters: invalid type: string "7", expected i64'),
    ("delete_repo_label", {**OR, "id": 1.5}, -32602,
     "failed to deserialize parameters: invalid type: floating point `1.5`, expected i64"),
    ("delete_repo_label", {**OR, "id": 9223372036854775808}, -32602,
     "failed to deserialize parameters: invalid value: integer `9223372036854775808`, expected i64"),
    ("create_repo_label", {**OR, "name": "n"}, -32602, "failed to deserialize parameters: missing field `color`"),
    ("list_repo_labels", {"owner": "..", "repo": "r"}, -32600,
     'invalid `owner`: ".." cannot be used as a path segment'),
    ("get_deploy_key", {**OR, "id": "3"}, -32602,
     'failed to deserialize parameters: invalid type: string "3", expected i64'),
    ("create_deploy_key", {**OR, "title": "t"}, -32602, "failed to deserialize parameters: missing field `key`"),
    ("get_branch_protection", {**OR, "name": ".."}, -32600, 'invalid `name`: ".." cannot be used as a path segment'),
    ("create_branch_protection", OR, -32602, "failed to deserialize parameters: missing field `rule_name`"),
    ("create_branch_protection", {**OR, "rule_name": "m", "status_check_contexts": "ci"}, -32602,
     'failed to deserialize parameters: invalid type: string "ci", expected a sequence'),
    ("add_collaborator", OR, -32602, "failed to deserialize parameters: missing field `collaborator`"),
    ("remove_collaborator", {**OR, "collaborator": "."}, -32600,
     'invalid `collaborator`: "." cannot be used as a path segment'),
] + [("add_collaborator", {**OR, "collaborator": "ann", "permission": word}, -32600,
      f"permission must be read|write|admin, got `{word}`") for word in ("Write", "WRITE", " write", "write ", "", "owner")]


test_refusals_send_nothing = refusal_test(REFUSALS)


EDIT_TOOLS = [("create_repo_label", {**OR, "name": "n", "color": "c"}), ("edit_repo_label", {**OR, "id": 1}),
              ("create_deploy_key", {**OR, "title": "t", "key": "k"}),
              ("create_branch_protection", {**OR, "rule_name": "m"}), ("edit_branch_protection", {**OR, "name": "m"}),
              # the gate comes before the tool's own check of `permission`
              ("add_collaborator", {**OR, "collaborator": "ann", "permission": "owner"})]
DELETE_TOOLS = [("delete_repo_label", {**OR, "id": 1}), ("delete_deploy_key", {**OR, "id": 1}),
                ("delete_branch_protection", {**OR, "name": "m"}), ("remove_collaborator", {**OR, "collaborator": "a"})]

test_tier_refusal_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS)


def test_a_refused_permission_reads_no_credentials(tmp_path):
    """The permission word is checked before the login is read: broken keys do not hide the refusal."""
    refused, broken = with_broken_keys(tmp_path, [
        ("add_collaborator", {**OR, "collaborator": "a", "permission": "Read"}),
        ("add_collaborator", {**OR, "collaborator": "a"})])
    assert refused == (-32600, "permission must be read|write|admin, got `Read`")
    assert is_broken_keys(broken)


def test_lists_make_one_request_naming_no_page(forgejo, client):
    """The first page only, at Forgejo's default size, even when Forgejo says more exist."""
    for tool, path in (("list_repo_labels", "labels"), ("list_deploy_keys", "keys"),
                       ("list_branch_protections", "branch_protections"), ("list_collaborators", "collaborators")):
        forgejo.route("GET", f"/api/v1/repos/o/many/{path}", body=[{"id": 1}], headers={"X-Total-Count": "90"})
        forgejo.clear()
        assert len(json.loads(tool_text(client.call_tool(tool, {"owner": "o", "repo": "many"})))) == 1
        assert [(r.path, r.query) for r in forgejo.requests] == [(f"/api/v1/repos/o/many/{path}", "")]
