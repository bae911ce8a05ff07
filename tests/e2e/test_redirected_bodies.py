"""What a request sends stays with the origin it was meant for: a token request or a request with a body that
is redirected to another origin fails and sends nothing there; within the origin, and for requests without a
body, redirects are followed as always."""
import json
import os

import pytest

from fake_forgejo import FakeForgejo
from harness import tool_text, write_keys
from tool_calls import error_of, host_key, serve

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
