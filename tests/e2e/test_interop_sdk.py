"""The official MCP TypeScript SDK client accepts tarnwick as a server."""
import json
import os
import shutil
import subprocess

import pytest

from fake_forgejo import FakeForgejo
from harness import BIN, SOURCE_DIR, isolated_env, write_keys

INTEROP = os.path.join(SOURCE_DIR, "tests", "interop")

pytestmark = pytest.mark.skipif(
    shutil.which("node") is None or not os.path.isdir(os.path.join(INTEROP, "node_modules", "@modelcontextprotocol")),
    reason="node or the pinned SDK (scripts/install-deps) is missing")


def run_client(script, env, *args):
    p = subprocess.run(["node", os.path.join(INTEROP, script), *args], env=env, capture_output=True,
                       timeout=60, cwd=INTEROP)
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout.decode().strip().splitlines()[-1])


def test_sdk_client_over_stdio(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/octo/hello", body={"id": 7, "name": "hello", "full_name": "octo/hello"})
        write_keys(tmp_path, {"hosts": {f"127.0.0.1:{forgejo.port}": {
            "type": "Application", "name": "interop", "token": "s3cret"}}})
        env = isolated_env(tmp_path, forgejo_host=forgejo.url)
        report = run_client("stdio_client.mjs", env, BIN, "get_repo", json.dumps({"owner": "octo", "repo": "hello"}))
        assert forgejo.requests[-1].header("Authorization") == "token s3cret"
    assert report["server"]["name"] == "tarnwick"
    assert report["capabilities"] == {"tools": {}}
    assert report["instructions"].startswith("Forgejo operations for the host set by FORGEJO_HOST.")
    assert "get_repo" in report["tools"] and report["tools"] == sorted(report["tools"])
    call = report["call"]
    assert call["isError"] is False
    repository = json.loads(call["content"][0]["text"])
    assert repository["full_name"] == "octo/hello" and repository["id"] == 7
