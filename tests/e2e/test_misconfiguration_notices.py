"""Misconfigurations a newcomer makes: each is named on standard error, the request failures' reasons only at
SPDLOG_LEVEL=debug; the answers stay as they were."""
import os
import re
import socket

import pytest

from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, keys_path, write_keys
from tool_calls import KEYS_NOTICE, TOKEN, host_key

LOG_LINE = re.compile(r"^\S+Z +(INFO|WARN|ERROR|DEBUG|TRACE) (\S+): (.*)$")
REPO = {"owner": "o", "repo": "r"}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def login():
    return {"type": "Application", "name": "e2e", "token": TOKEN}


def expired_oauth(home, key):
    """An expired OAuth login for `key`, with the client id its refresh needs."""
    folder = os.path.join(str(home), ".config", "keltool")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "client_ids"), "w") as f:
        f.write(f"{key} 00000000-0000-4000-8000-000000000000\n")
    return {"hosts": {key: {"type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
                            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}}


class Setup:
    """What one row prepares: the FORGEJO_HOST, keys.json (None: none), its mode, more environment, the call, and
    the URL of the request that fails."""

    def __init__(self, host, keys=None, mode=0o600, env=None, tool=("get_repo", REPO), failing=None):
        self.host, self.keys, self.mode, self.env, self.tool = host, keys, mode, env or {}, tool
        self.failing = failing or f"{host}/api/v1/repos/o/r"


def good(f, home):
    return Setup(f.url, {"hosts": {host_key(f): login()}})


def key_with_scheme(f, home):
    return Setup(f.url, {"hosts": {f"http://{host_key(f)}": login()}})


def key_with_slash(f, home):
    return Setup(f.url, {"hosts": {f"{host_key(f)}/": login()}})


def no_keys_file(f, home):
    return Setup(f.url)


def open_keys_file(f, home):
    return Setup(f.url, {"hosts": {host_key(f): login()}}, mode=0o644)


def https_to_plain_http(f, home):
    return Setup(f"https://{host_key(f)}", {"hosts": {host_key(f): login()}})


def typo_host(f, home):
    return Setup("http://forgejo.invalid", {"hosts": {"forgejo.invalid": login()}})


def closed(f, home):
    port = closed_port()
    return Setup(f"http://127.0.0.1:{port}", {"hosts": {f"127.0.0.1:{port}": login()}})


def token_to_closed_port(f, home):
    port = closed_port()
    return Setup(f"http://127.0.0.1:{port}", expired_oauth(home, f"127.0.0.1:{port}"),
                 failing=f"http://127.0.0.1:{port}/login/oauth/access_token")


def download_from_closed_port(f, home):
    url = f"http://127.0.0.1:{closed_port()}/attachments/a"
    f.route("GET", "/api/v1/repos/o/r/issues/1/assets", body=[{"id": 2, "name": "a.bin", "browser_download_url": url}])
    return Setup(f.url, {"hosts": {host_key(f): login()}},
                 tool=("download_issue_attachment", {**REPO, "index": 1, "asset_id": 2,
                                                     "dest_path": os.path.join(str(home), "a.bin")}),
                 failing=url)


def transport(value):
    def setup(f, home):
        return Setup(f.url, {"hosts": {host_key(f): login()}}, env={"MCP_TRANSPORT": value})
    return setup


def api_path(suffix):
    def setup(f, home):
        return Setup(f.url + suffix, {"hosts": {host_key(f) + suffix.rstrip("/"): login()}})
    return setup


def no_login_line(f, home, hosts):
    file = keys_path(home)
    return ("WARN", "kel_client", [f'host_key="{host_key(f)}"', f'file="{file}"', f"file_hosts=[{hosts}]",
                                   "file the login under host_key"])


# Each row: how it is set up, then the lines it must give in a run of two calls: (level, target, texts in the
# line). A WARN line comes once whatever the level; a DEBUG line, once for each failed request and only at debug.
CASES = {
    "all well": (good, lambda f, home, s: []),
    "login filed with its scheme": (key_with_scheme, lambda f, home, s: [
        no_login_line(f, home, f'"http://{host_key(f)}"')]),
    "login filed with a final slash": (key_with_slash, lambda f, home, s: [
        no_login_line(f, home, f'"{host_key(f)}/"')]),
    "no keys.json": (no_keys_file, lambda f, home, s: [no_login_line(f, home, "")]),
    "keys.json open to others": (open_keys_file, lambda f, home, s: [
        ("WARN", "kel_client", [f'file="{keys_path(home)}"', "mode=0644", "`chmod 600`"])]),
    "https against plain http": (https_to_plain_http, lambda f, home, s: [
        ("DEBUG", "tarnwick::net", ["method=GET", f"url={s.failing} error=", "curl_code=35",
                                    'curl_text="SSL connect error"'])]),
    "host name typo": (typo_host, lambda f, home, s: [
        ("DEBUG", "tarnwick::net", ["method=GET", f"url={s.failing} error=", "curl_code=6", "forgejo.invalid"])]),
    "closed port": (closed, lambda f, home, s: [
        ("DEBUG", "tarnwick::net", ["method=GET", f"url={s.failing} error=", "curl_code=7",
                                    'curl_text="Couldn\'t connect to server"'])]),
    "token request to a closed port": (token_to_closed_port, lambda f, home, s: [
        ("DEBUG", "tarnwick::net", ["method=POST", f"url={s.failing} error=", "curl_code=7"])]),
    "download from a closed port": (download_from_closed_port, lambda f, home, s: [
        ("DEBUG", "tarnwick::net", ["method=GET", f"url={s.failing} error=", "curl_code=7"])]),
    "MCP_TRANSPORT=sse": (transport("sse"), lambda f, home, s: [
        ("WARN", "tarnwick", ['MCP_TRANSPORT is not "http", so this serves stdio', 'value="sse"'])]),
    "MCP_TRANSPORT=streamable-http": (transport("streamable-http"), lambda f, home, s: [
        ("WARN", "tarnwick", ["serves stdio", 'value="streamable-http"'])]),
    "FORGEJO_HOST with /api/v1": (api_path("/api/v1"), lambda f, home, s: [
        ("WARN", "tarnwick", ["FORGEJO_HOST ends in /api/v1", f"host={f.url}/api/v1"])]),
    "FORGEJO_HOST with /api/v1/": (api_path("/api/v1/"), lambda f, home, s: [
        ("WARN", "tarnwick", ["FORGEJO_HOST ends in /api/v1", f"host={f.url}/api/v1/"])]),
}


def served(home, setup, level):
    """Two calls of the row's tool; gives (the two answers, the log lines, all of standard error)."""
    env = isolated_env(home, forgejo_host=setup.host, extra=setup.env)
    if level:
        env["SPDLOG_LEVEL"] = level
    if setup.keys is not None:
        write_keys(home, setup.keys)
        os.chmod(keys_path(home), setup.mode)
    with StdioClient(env) as c:
        answers = [c.call_tool(*setup.tool) for _ in range(2)]
        status, err = c.close()
    assert status == 0, err
    lines = [m.groups() for m in map(LOG_LINE.match, err.splitlines()) if m]
    return answers, lines, err


@pytest.mark.parametrize("name", CASES)
def test_each_misconfiguration_names_what_to_fix(tmp_path, name):
    make, expected = CASES[name]
    with FakeForgejo() as forgejo:
        setup = make(forgejo, tmp_path)
        want = expected(forgejo, tmp_path, setup)
        runs = {level: served(tmp_path, setup, level) for level in (None, "debug")}
    for level, (_, lines, err) in runs.items():
        for wanted_level, target, texts in want:
            found = [l for l in lines if l[:2] == (wanted_level, target) and all(t in l[2] for t in texts)]
            if wanted_level == "WARN":
                assert len(found) == 1, err  # once per process, though the store is read on every call
            else:
                assert len(found) == (2 if level == "debug" else 0), err
        unasked = [l for l in lines if l[0] == "WARN" and not any(
            w[0] == "WARN" and all(t in l[2] for t in w[2]) for w in want)]
        assert unasked == [], err
        if level is None or not any(w[0] == "DEBUG" for w in want):
            assert not any(l[1] == "tarnwick::net" for l in lines), err
    # What the client is answered does not depend on the level.
    assert runs[None][0] == runs["debug"][0]
    assert (KEYS_NOTICE in runs[None][2]) == (name == "no keys.json")
    if name == "keys.json open to others":
        sent = [r.header("Authorization") for r in forgejo.requests]
        assert sent and all(h == f"token {TOKEN}" for h in sent)  # used all the same
