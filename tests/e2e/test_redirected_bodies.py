"""What a request sends stays with the origin it was meant for: a token request, a request with a body, or a write
without one that is redirected to another origin with its method fails and sends nothing there; within the origin,
for reads, and for a 303 after a write without a body, redirects are followed as always. Each redirect followed is a
debug line."""
import json
import os
import re

import pytest

from fake_forgejo import FakeForgejo
from harness import tool_text, write_keys
from tool_calls import TOKEN, error_of, host_key, serve

OR = {"owner": "o", "repo": "r"}
SECRET = "/api/v1/repos/o/r/actions/secrets/TOKEN"
TOKEN_PATH = "/login/oauth/access_token"
TOKENS = {"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600}


def expired_login(home, forgejo):
    login = {"type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
             "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}
    write_keys(home, {"hosts": {host_key(forgejo): login}})
    folder = os.path.join(str(home), ".config", "keltool")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "client_ids"), "w") as f:
        f.write(f"{host_key(forgejo)} 00000000-0000-4000-8000-000000000000\n")


@pytest.mark.parametrize("status", [307, 308])
def test_the_token_request_and_a_secret_never_follow_a_redirect_to_another_origin(tmp_path, status):
    with FakeForgejo() as forgejo, FakeForgejo() as other:
        other.route("POST", TOKEN_PATH, body=TOKENS)
        other.route("PUT", SECRET, status=201)
        forgejo.route("POST", TOKEN_PATH, status=status, headers={"Location": other.url + TOKEN_PATH})
        forgejo.route("PUT", SECRET, status=status, headers={"Location": other.url + SECRET})
        expired_login(tmp_path, forgejo)
        with serve(tmp_path, forgejo, keys=False) as c:
            refreshed = error_of(c.call_tool("get_repo", OR))
            write_keys(tmp_path, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": "t"}}})
            secret = error_of(c.call_tool("create_repo_secret", {**OR, "name": "TOKEN", "data": "s3cr3t"}))
            c.close()
        assert refreshed == (-32603, f"error following redirect for url ({forgejo.url}{TOKEN_PATH})")
        assert secret == (-32603, f"error following redirect for url ({forgejo.url}{SECRET})")
        assert "s3cr3t" not in secret[1]
        assert other.requests == []
        assert [r.path for r in forgejo.requests] == [TOKEN_PATH, SECRET]


def test_a_body_follows_a_redirect_within_the_origin_and_a_get_follows_one_anywhere(tmp_path):
    with FakeForgejo() as forgejo, FakeForgejo() as other:
        forgejo.route("PUT", SECRET, status=307, headers={"Location": "/api/v1/repos/o/r/actions/secrets/MOVED"})
        forgejo.route("PUT", "/api/v1/repos/o/r/actions/secrets/MOVED", status=201)
        forgejo.route("GET", "/api/v1/repos/o/r", status=302, headers={"Location": other.url + "/api/v1/repos/o/r"})
        other.route("GET", "/api/v1/repos/o/r", body={"id": 7, "name": "r"})
        with serve(tmp_path, forgejo) as c:
            created = json.loads(tool_text(c.call_tool("create_repo_secret",
                                                       {**OR, "name": "TOKEN", "data": "s3cr3t"})))
            repo = json.loads(tool_text(c.call_tool("get_repo", OR)))
            c.close()
        assert created == {"created": True, "name": "TOKEN"}
        moved = forgejo.requests[1]
        assert (moved.method, moved.compact_body(), moved.header("Authorization")) == (
            "PUT", '{"data":"s3cr3t"}', forgejo.requests[0].header("Authorization"))
        assert repo["id"] == 7
        [away] = other.requests
        assert away.header("Authorization") is None


LOG_LINE = re.compile(r"^\S+Z +(INFO|WARN|ERROR|DEBUG|TRACE) (\S+): (.*)$")
INSTANCE_ELSEWHERE = "Forgejo redirected a request to another origin, where the token is not sent"
WRITE_ELSEWHERE = "Forgejo redirected a write to another origin under another path or query, where a write is not sent"

# Writes without a body and with one: (tool, arguments, method, raw path, whether a body goes out, the answer that
# the tool takes as done).
WRITES = [
    ("star_repo", OR, "PUT", "/api/v1/user/starred/o/r", False, (204, None)),
    ("delete_repo_label", {**OR, "id": 7}, "DELETE", "/api/v1/repos/o/r/labels/7", False, (204, None)),
    ("create_issue_comment", {**OR, "index": 1, "body": "hi"}, "POST", "/api/v1/repos/o/r/issues/1/comments", True,
     (201, {"id": 9, "body": "hi"})),
    ("edit_issue", {**OR, "index": 3}, "PATCH", "/api/v1/repos/o/r/issues/3", True,
     (201, {"id": 1, "number": 3, "title": "t"})),
]
WRITE_IDS = [w[0] for w in WRITES]
WRITE_ROWS = "tool,args,method,path,with_body,done"


def log_lines(stderr):
    return [m.groups() for m in map(LOG_LINE.match, stderr.splitlines()) if m]


def answer_everything(fake, done):
    """`fake` answers every method at every path used here with `done`, so that whatever reached it would be taken
    as done."""
    status, body = done
    for method in ("GET", "HEAD", "PUT", "POST", "PATCH", "DELETE"):
        for path in ("/user/login",) + tuple(w[3] for w in WRITES):
            fake.route(method, path, status=status, body=body)


# The same request elsewhere (the instance at another origin) and a sign-in page elsewhere: each warns once, in the
# words of its own cause, however many writes it refused.
ELSEWHERE = {
    "same request": (lambda other, path: other.url + path, lambda forgejo, other, path: [
        INSTANCE_ELSEWHERE, f"from={forgejo.url}", f"to={other.url}", "(a write is not sent there at all)"]),
    "sign-in page": (lambda other, path: other.url + "/user/login?redirect_to=SIGN-IN-SECRET",
                     lambda forgejo, other, path: [WRITE_ELSEWHERE, f"from={forgejo.url}{path}",
                                                   f"to={other.url}/user/login?redirect_to=REDACTED"]),
}


@pytest.mark.parametrize("where", ELSEWHERE)
@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize(WRITE_ROWS, WRITES, ids=WRITE_IDS)
def test_a_write_is_never_sent_again_to_another_origin(tmp_path, tool, args, method, path, with_body, done, status,
                                                       where):
    location, warning = ELSEWHERE[where]
    with FakeForgejo() as forgejo, FakeForgejo() as other:
        answer_everything(other, done)
        forgejo.route(method, path, status=status, headers={"Location": location(other, path)})
        with serve(tmp_path, forgejo) as c:
            answers = [c.call_tool(tool, args) for _ in range(2)]
            code, stderr = c.close()
        assert code == 0, stderr
        failed = (-32603, f"error following redirect for url ({forgejo.url}{path})")
        assert [error_of(a) for a in answers] == [failed] * 2
        assert other.requests == []
        sent = forgejo.requests
        assert [(r.method, r.path) for r in sent] == [(method, path)] * 2
        assert all(r.header("Authorization") == "token " + TOKEN for r in sent)
        assert all((r.body != b"") == with_body for r in sent)
        warnings = [l for l in log_lines(stderr) if l[0] == "WARN"]
        assert len(warnings) == 1, stderr
        target, text = warnings[0][1:]
        assert target == "tarnwick::net" and all(t in text for t in warning(forgejo, other, path)), stderr
        assert "SIGN-IN-SECRET" not in stderr


@pytest.mark.parametrize(WRITE_ROWS, WRITES, ids=WRITE_IDS)
def test_a_303_after_a_write_stays_as_it_was(tmp_path, tool, args, method, path, with_body, done):
    # A write without a body was done: the 303 asks for a GET of its outcome, which goes elsewhere without the token.
    # One with a body fails as before, and nothing goes there.
    with FakeForgejo() as forgejo, FakeForgejo() as other:
        answer_everything(other, done)
        forgejo.route(method, path, status=303, headers={"Location": other.url + path})
        with serve(tmp_path, forgejo) as c:
            response = c.call_tool(tool, args)
            c.close()
        assert [(r.method, r.path) for r in forgejo.requests] == [(method, path)]
        if with_body:
            assert error_of(response) == (-32603, f"error following redirect for url ({forgejo.url}{path})")
            assert other.requests == []
        else:
            assert "error" not in response, response
            [away] = other.requests
            assert (away.method, away.path, away.header("Authorization"), away.body) == ("GET", path, None, b"")
    if tool == "star_repo":
        assert json.loads(tool_text(response)) == {"owner": "o", "repo": "r", "starred": True}


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize(WRITE_ROWS, WRITES, ids=WRITE_IDS)
def test_a_write_follows_a_redirect_within_the_origin_as_before(tmp_path, tool, args, method, path, with_body, done,
                                                                 status):
    moved = "/moved" + path
    # A 301 or 302 turns a POST into a GET, as browsers do; every other write keeps its method, body and token.
    then = "GET" if method == "POST" and status in (301, 302) else method
    with FakeForgejo() as forgejo:
        forgejo.route(method, path, status=status, headers={"Location": moved})
        forgejo.route(then, moved, status=done[0], body=done[1])
        with serve(tmp_path, forgejo) as c:
            response = c.call_tool(tool, args)
            c.close()
        first, hop = forgejo.requests
    assert "error" not in response, response
    assert (hop.method, hop.path, hop.header("Authorization")) == (then, moved, "token " + TOKEN)
    assert hop.body == (first.body if then == method else b"")


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_read_follows_a_redirect_to_another_origin_as_before(tmp_path, status):
    with FakeForgejo() as forgejo, FakeForgejo() as other:
        forgejo.route("GET", "/api/v1/repos/o/r", status=status, headers={"Location": other.url + "/api/v1/repos/o/r"})
        other.route("GET", "/api/v1/repos/o/r", body={"id": 7, "name": "r"})
        with serve(tmp_path, forgejo) as c:
            repo = json.loads(tool_text(c.call_tool("get_repo", OR)))
            code, stderr = c.close()
    assert repo["id"] == 7
    [away] = other.requests
    assert (away.method, away.header("Authorization")) == ("GET", None)
    assert [l for l in log_lines(stderr) if l[0] == "WARN"] == []


def test_each_redirect_followed_is_a_debug_line_without_secrets(tmp_path):
    with FakeForgejo() as forgejo, FakeForgejo() as other:
        # Within the origin with a secret in the query, then elsewhere with a user name and password in the URL.
        forgejo.route("GET", "/api/v1/repos/o/r", status=302,
                      headers={"Location": "/moved/api/v1/repos/o/r?token=QUERY-SECRET"})
        forgejo.route("GET", "/moved/api/v1/repos/o/r", status=307, headers={
            "Location": f"http://user:PASSWORD-SECRET@127.0.0.1:{other.port}/api/v1/repos/o/r?sig=SIG-SECRET#FRAG"})
        other.route("GET", "/api/v1/repos/o/r", body={"id": 7, "name": "r"})
        # A write without a body, then the GET a 303 asks for; and one refused, which follows nothing.
        forgejo.route("DELETE", "/api/v1/repos/o/r/labels/7", status=303, headers={"Location": "/labels?done=1"})
        forgejo.route("GET", "/labels", status=204)
        forgejo.route("PUT", "/api/v1/user/starred/o/r", status=308, headers={"Location": other.url + "/starred"})
        runs = {}
        for level in (None, "debug"):
            extra = {"SPDLOG_LEVEL": level} if level else None
            with serve(tmp_path, forgejo, extra_env=extra) as c:
                answers = [c.call_tool("get_repo", OR), c.call_tool("delete_repo_label", {**OR, "id": 7}),
                           c.call_tool("star_repo", OR)]
                code, stderr = c.close()
            assert code == 0, stderr
            runs[level] = (answers, stderr)
    assert runs[None][0] == runs["debug"][0]
    assert "error" not in runs["debug"][0][0] and "error" not in runs["debug"][0][1]
    assert error_of(runs["debug"][0][2])[1].startswith("error following redirect")
    for level, (_, stderr) in runs.items():
        for secret in ("QUERY-SECRET", "PASSWORD-SECRET", "SIG-SECRET", "FRAG", TOKEN):
            assert secret not in stderr
        lines = [l[2] for l in log_lines(stderr) if l[:2] == ("DEBUG", "tarnwick::net")]
        redirects = [l for l in lines if l.startswith("redirect followed")]
        if level is None:
            assert redirects == []
            continue
        assert redirects == [
            f"redirect followed status=302 method=GET url={forgejo.url}/moved/api/v1/repos/o/r?token=REDACTED",
            f"redirect followed status=307 method=GET url={other.url}/api/v1/repos/o/r?sig=REDACTED#REDACTED",
            f"redirect followed status=303 method=GET url={forgejo.url}/labels?done=REDACTED",
        ], stderr
        # Each comes before the request's own line, which names the first URL and the last status.
        requests = [l for l in lines if l.startswith(("redirect followed", "request "))]
        assert [l.split(" ")[0 if l.startswith("request ") else 1] for l in requests] == [
            "followed", "followed", "request", "followed", "request", "request"], stderr
        assert f"request method=GET url={forgejo.url}/api/v1/repos/o/r status=200" in requests[2]
        assert f"request method=DELETE url={forgejo.url}/api/v1/repos/o/r/labels/7 status=204" in requests[4]
        assert requests[5].startswith("request failed method=PUT"), stderr
