"""Helpers for black-box tool tests against the fake Forgejo: a served session, bodies, error parts."""
import json
import os

import pytest

from fake_forgejo import FakeForgejo
from harness import SOURCE_DIR, StdioClient, isolated_env, write_keys

TOKEN = "e2e-application-token"
EDIT_REFUSAL = ("this tool performs a write operation; restart serve with --allow-edit "
                "(or --allow-global-write, or set MCP_ALLOW_EDIT=1)")
DELETE_REFUSAL = ("this tool performs a destructive operation; restart serve with --allow-delete "
                  "(or --allow-global-write, or set MCP_ALLOW_DELETE=1)")
KEYS_NOTICE = "keys file not found, creating"
ALL_TIERS = ("--allow-edit", "--allow-delete")


def host_key(forgejo):
    return f"127.0.0.1:{forgejo.port}"


def serve(home, forgejo, flags=ALL_TIERS, keys=True, extra_env=None):
    """`tarnwick serve` with the given flags against `forgejo`; with `keys`, an Application login for it."""
    env = isolated_env(home, forgejo_host=forgejo.url, extra=extra_env)
    if keys:
        write_keys(home, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": TOKEN}}})
    return StdioClient(env, args=("serve", *flags))


def error_of(response):
    """(code, message) of a JSON-RPC error response."""
    assert "error" in response, response
    return response["error"]["code"], response["error"]["message"]


def compact(keys, **values):
    """A request body as the server writes it: every key in order, unset ones null, no blanks."""
    unknown = set(values) - set(keys)
    assert not unknown, unknown
    return json.dumps({k: values.get(k) for k in keys}, separators=(",", ":"), ensure_ascii=False)


def fixture_text(name):
    with open(os.path.join(SOURCE_DIR, "tests", "fixtures", "forgejo", name), encoding="utf-8") as f:
        return f.read()


def fixture(name):
    return json.loads(fixture_text(name))


# One fake and one fully granted session for a whole test module; tests clear the record as they need.
@pytest.fixture(scope="module")
def forgejo():
    with FakeForgejo() as fake:
        yield fake


@pytest.fixture(scope="module")
def client(forgejo, tmp_path_factory):
    with serve(tmp_path_factory.mktemp("home"), forgejo) as c:
        yield c
        c.close()
