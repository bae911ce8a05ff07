"""Actions tasks, workflow dispatch, repository and organization variables and repository secrets end to end;
a secret's value goes to Forgejo in the body and nowhere else."""
import json

import pytest

from fake_forgejo import FakeForgejo
from harness import tool_text
from tool_calls import (EDIT_REFUSAL, NOT_STRUCTURED, check_page_ends_and_faults, check_pages_in_order,  # noqa: F401
                        client, compact, error_of, failed_request_test, forgejo, refusal_test, serve, tier_test,
                        wire_test)

OR = {"owner": "o", "repo": "r"}
RV = "/api/v1/repos/o/r/actions/variables"
OV = "/api/v1/orgs/acme/actions/variables"
RS = "/api/v1/repos/o/r/actions/secrets"
TASKS = {"total_count": 0, "workflow_runs": []}
VARIABLE = {"name": "ENV", "data": "prod", "owner_id": 0, "repo_id": 1}
DISPATCH_OPTION = ["inputs", "ref", "return_run_info"]


# (tool, arguments, answer (status, body), the request: method, raw path, query, compact body or None,
#  expected text or None)
WIRE = [
    ("list_action_tasks", OR, (200, TASKS), ("GET", "/api/v1/repos/o/r/actions/tasks", "page=1&limit=20", None),
     '{\n  "total_count": 0,\n  "workflow_runs": []\n}'),
    ("list_action_tasks", {**OR, "page": 0}, (200, TASKS),
     ("GET", "/api/v1/repos/o/r/actions/tasks", "page=0&limit=20", None), None),
    ("dispatch_workflow", {**OR, "workflow": "build.yml", "ref": "main"}, (204, None),
     ("POST", "/api/v1/repos/o/r/actions/workflows/build.yml/dispatches", "", compact(DISPATCH_OPTION, ref="main")),
     "null"),
    ("dispatch_workflow", {**OR, "workflow": "ci/build.yml", "ref": "", "inputs": {"b": "2", "a": ""},
                           "return_run_info": True}, (201, {"id": 9, "run_number": 3, "jobs": ["build"]}),
     ("POST", "/api/v1/repos/o/r/actions/workflows/ci%2Fbuild.yml/dispatches", "",
      '{"inputs":{"a":"","b":"2"},"ref":"","return_run_info":true}'),
     '{\n  "id": 9,\n  "jobs": [\n    "build"\n  ],\n  "run_number": 3\n}'),
    ("dispatch_workflow", {**OR, "workflow": "w", "ref": "v1", "inputs": {}, "return_run_info": False},
     (204, None),
     ("POST", "/api/v1/repos/o/r/actions/workflows/w/dispatches", "",
      compact(DISPATCH_OPTION, inputs={}, ref="v1", return_run_info=False)), "null"),
    ("list_repo_variables", OR, (200, []), ("GET", RV, "", None), "[]"),
    ("get_repo_variable", {**OR, "name": "a/b c"}, (200, VARIABLE), ("GET", RV + "/a%2Fb%20c", "", None), None),
    ("create_repo_variable", {**OR, "name": "Env", "value": ""}, (201, None),
     ("POST", RV + "/Env", "", '{"value":""}'), '{\n  "created": true,\n  "name": "Env"\n}'),
    ("create_repo_variable", {**OR, "name": "Env", "value": "v"}, (204, None),
     ("POST", RV + "/Env", "", '{"value":"v"}'), '{\n  "created": true,\n  "name": "Env"\n}'),
    ("update_repo_variable", {**OR, "name": "Env", "value": "v2"}, (204, None),
     ("PUT", RV + "/Env", "", '{"name":null,"value":"v2"}'), '{\n  "name": "Env",\n  "updated": true\n}'),
    ("update_repo_variable", {**OR, "name": "Env", "value": "v2"}, (201, None),
     ("PUT", RV + "/Env", "", '{"name":null,"value":"v2"}'), '{\n  "name": "Env",\n  "updated": true\n}'),
    ("delete_repo_variable", {**OR, "name": "a b"}, (204, None), ("DELETE", RV + "/a%20b", "", None),
     '{\n  "deleted": true,\n  "name": "a b"\n}'),
    ("list_org_variables", {"org": "acme"}, (200, []), ("GET", OV, "", None), "[]"),
    ("get_org_variable", {"org": "acme", "name": "ENV"}, (200, VARIABLE), ("GET", OV + "/ENV", "", None), None),
    ("create_org_variable", {"org": "acme", "name": "x/y", "value": "1"}, (201, None),
     ("POST", OV + "/x%2Fy", "", '{"value":"1"}'), '{\n  "created": true,\n  "name": "x/y"\n}'),
    ("update_org_variable", {"org": "acme", "name": "ENV", "value": "1"}, (204, None),
     ("PUT", OV + "/ENV", "", '{"name":null,"value":"1"}'), '{\n  "name": "ENV",\n  "updated": true\n}'),
    ("delete_org_variable", {"org": "acme", "name": "ENV"}, (204, None), ("DELETE", OV + "/ENV", "", None),
     '{\n  "deleted": true,\n  "name": "ENV"\n}'),
    ("list_repo_secrets", OR, (200, []), ("GET", RS, "", None), "[]"),
    ("create_repo_secret", {**OR, "name": "TOKEN", "data": "s3cr3t"}, (201, None),
     ("PUT", RS + "/TOKEN", "", '{"data":"s3cr3t"}'), '{\n  "created": true,\n  "name": "TOKEN"\n}'),
    ("create_repo_secret", {**OR, "name": "a b", "data": ""}, (204, None),
     ("PUT", RS + "/a%20b", "", '{"data":""}'), '{\n  "created": true,\n  "name": "a b"\n}'),
    ("delete_repo_secret", {**OR, "name": "a/b"}, (204, None), ("DELETE", RS + "/a%2Fb", "", None),
     '{\n  "deleted": true,\n  "name": "a/b"\n}'),
]


def list_count(tool):
    """Every-page listings need their count; the task listing is one page."""
    return {"X-Total-Count": "0"} if tool.startswith("list_") and tool != "list_action_tasks" else None


test_request_on_the_wire = wire_test(WIRE, headers_for=list_count)


@pytest.mark.parametrize("tool,args,path", [
    ("list_repo_variables", OR, RV), ("list_org_variables", {"org": "acme"}, OV), ("list_repo_secrets", OR, RS)])
def test_lists_follow_every_page(forgejo, client, tool, args, path):
    check_pages_in_order(forgejo, client, tool, args, path, key="name", kind=str)
    check_page_ends_and_faults(forgejo, client, tool, args, path, key="name", kind=str)


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("list_action_tasks", OR, "GET", "/api/v1/repos/o/r/actions/tasks", 409, {}, "status code 409 Conflict"),
    ("list_action_tasks", OR, "GET", "/api/v1/repos/o/r/actions/tasks", 200, [], NOT_STRUCTURED),
    ("dispatch_workflow", {**OR, "workflow": "w", "ref": "m"}, "POST", "/api/v1/repos/o/r/actions/workflows/w/dispatches",
     200, {}, "unexpected status code 200 OK"),
    ("dispatch_workflow", {**OR, "workflow": "w", "ref": "m"}, "POST", "/api/v1/repos/o/r/actions/workflows/w/dispatches",
     404, {"message": "no workflow"}, "not found: no workflow"),
    ("list_repo_variables", OR, "GET", RV, 200, [], NOT_STRUCTURED),   # a page without its total count
    ("get_repo_variable", {**OR, "name": "X"}, "GET", RV + "/X", 404, {"message": "no var"}, "not found: no var"),
    ("create_repo_variable", {**OR, "name": "X", "value": "v"}, "POST", RV + "/X", 200, {},
     "unexpected status code 200 OK"),
    ("create_repo_variable", {**OR, "name": "X", "value": "v"}, "POST", RV + "/X", 400, {"message": "exists"},
     "api error: exists"),
    ("delete_repo_variable", {**OR, "name": "X"}, "DELETE", RV + "/X", 200, {}, "unexpected status code 200 OK"),
    ("delete_org_variable", {"org": "acme", "name": "X"}, "DELETE", OV + "/X", 201, {},
     "unexpected status code 201 Created"),
    ("update_org_variable", {"org": "acme", "name": "X", "value": "v"}, "PUT", OV + "/X", 404, {}, "not found"),
    # the client's own wording stays whole; only Forgejo's message is searched for the value
    ("create_repo_secret", {**OR, "name": "X", "data": "d"}, "PUT", RS + "/X", 200, {},
     "unexpected status code 200 OK"),
    ("create_repo_secret", {**OR, "name": "X", "data": "error"}, "PUT", RS + "/X", 400,
     {"message": "error in error"}, "api error: <redacted> in <redacted>"),
    ("delete_repo_secret", {**OR, "name": "X"}, "DELETE", RS + "/X", 201, {}, "unexpected status code 201 Created"),
]


test_failed_request_texts = failed_request_test(FAILURES)


REFUSALS = [
    ("dispatch_workflow", {**OR, "workflow": "w", "ref": "m", "inputs": {"n": 1}}, -32602,
     "failed to deserialize parameters: invalid type: integer `1`, expected a string"),
    ("dispatch_workflow", {**OR, "workflow": "w", "ref": "m", "inputs": ["a"]}, -32602,
     "failed to deserialize parameters: invalid type: sequence, expected a map"),
    ("dispatch_workflow", {**OR, "workflow": "..", "ref": "m"}, -32600,
     'invalid `workflow`: ".." cannot be used as a path segment'),
    ("list_action_tasks", {**OR, "page": -1}, -32602,
     "failed to deserialize parameters: invalid value: integer `-1`, expected u32"),
    ("create_repo_variable", {**OR, "name": "X"}, -32602, "failed to deserialize parameters: missing field `value`"),
    ("get_org_variable", {"org": "acme", "name": ".."}, -32600,
     'invalid `name`: ".." cannot be used as a path segment'),
    ("create_repo_secret", {**OR, "name": "X"}, -32602, "failed to deserialize parameters: missing field `data`"),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


EDIT_TOOLS = [("dispatch_workflow", {**OR, "workflow": "w", "ref": "m"}),
              ("create_repo_variable", {**OR, "name": "X", "value": "v"}),
              ("update_repo_variable", {**OR, "name": "X", "value": "v"}),
              ("create_org_variable", {"org": "a", "name": "X", "value": "v"}),
              ("update_org_variable", {"org": "a", "name": "X", "value": "v"}),
              ("create_repo_secret", {**OR, "name": "X", "data": "d"})]
DELETE_TOOLS = [("delete_repo_variable", {**OR, "name": "X"}), ("delete_org_variable", {"org": "a", "name": "X"}),
                ("delete_repo_secret", {**OR, "name": "X"})]

test_tier_refusal_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS)


SECRET = "sk-live-7f3a9c1e-never-shown"


def test_secret_value_goes_to_forgejo_only(tmp_path):
    """Every path a secret can take (a good call, a wrong type, a refused tier, a Forgejo failure quoting it,
    trace-level logging): the value is in the request body and in no answer, error or log line."""
    args = {**OR, "name": "TOKEN", "data": SECRET}
    with FakeForgejo() as forgejo:
        with serve(tmp_path / "granted", forgejo, extra_env={"SPDLOG_LEVEL": "trace"}) as c:
            forgejo.route("PUT", RS + "/TOKEN", status=201)
            answers = [c.call_tool("create_repo_secret", args)]
            forgejo.route("PUT", RS + "/TOKEN", status=400, body={"message": f"secret {SECRET} rejected: {SECRET}"})
            answers.append(c.call_tool("create_repo_secret", args))
            forgejo.route("PUT", RS + "/TOKEN", status=404, body={"message": SECRET})
            answers.append(c.call_tool("create_repo_secret", args))
            # values of the wrong type: the decoder names the kind, never the value
            for wrong in (48151623, [SECRET], {"v": SECRET}, 4815.1623):
                answers.append(c.call_tool("create_repo_secret", {**args, "data": wrong}))
            _, granted_log = c.close()
        with serve(tmp_path / "refused", forgejo, flags=(), extra_env={"SPDLOG_LEVEL": "trace"}) as c:
            answers.append(c.call_tool("create_repo_secret", args))
            _, refused_log = c.close()
        sent = forgejo.requests
    assert [r.json() for r in sent] == [{"data": SECRET}] * 3
    texts = [json.dumps(a) for a in answers]
    assert tool_text(answers[0]) == '{\n  "created": true,\n  "name": "TOKEN"\n}'
    assert error_of(answers[1]) == (-32603, "api error: secret <redacted> rejected: <redacted>")
    assert error_of(answers[2]) == (-32603, "not found: <redacted>")
    for wrong in answers[3:7]:
        code, message = error_of(wrong)
        assert code == -32602 and message.startswith("failed to deserialize parameters: invalid type: ")
    assert error_of(answers[7]) == (-32600, EDIT_REFUSAL)
    for text in texts + [granted_log, refused_log]:
        for leak in (SECRET, "48151623", "4815.1623"):
            assert leak not in text
