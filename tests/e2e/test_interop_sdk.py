"""The official MCP TypeScript SDK client accepts tarnwick as a server."""
import json
import os
import shutil
import subprocess

import pytest

from harness import BIN, SOURCE_DIR, isolated_env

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
    env = isolated_env(tmp_path, forgejo_host="http://127.0.0.1:9")
    report = run_client("stdio_client.mjs", env, BIN)
    assert report["server"]["name"] == "tarnwick"
    assert report["capabilities"] == {"tools": {}}
    assert report["instructions"].startswith("Forgejo operations for the host set by FORGEJO_HOST.")
    assert report["tools"] == sorted(report["tools"])
