"""Misconfigurations a newcomer makes: each is named on standard error, the request failures' reasons only at
SPDLOG_LEVEL=debug; the answers stay as they were."""
import itertools
import os
import pwd
import re
import shutil
import socket
import tempfile

import pytest

from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, keys_path, write_keys
from tool_calls import KEYS_NOTICE, TOKEN, error_of, host_key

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
    """What one row prepares: the FORGEJO_HOST, keys.json (None: none), its mode, more environment, the call, the
    URL of the request that fails, a second fake on another origin (stopped after the row), and texts that must
    never reach standard error."""

    def __init__(self, host, keys=None, mode=0o600, env=None, tool=("get_repo", REPO), failing=None, elsewhere=None,
                 secrets=()):
        self.host, self.keys, self.mode, self.env, self.tool = host, keys, mode, env or {}, tool
        self.failing = failing or f"{host}/api/v1/repos/o/r"
        self.elsewhere, self.secrets = elsewhere, secrets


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


def refused_token(f, home, token=TOKEN):
    f.route("GET", "/api/v1/repos/o/r", status=401, body={"message": "user does not exist [uid: 0, name: ]"})
    return Setup(f.url, {"hosts": {host_key(f): {**login(), "token": token}}})


def scheme_in_front(word):
    # Refused as a revoked token would be; the warning names the word, never the token.
    def setup(f, home):
        s = refused_token(f, home, word + TOKEN)
        s.secrets = (TOKEN,)
        return s
    return setup


def unreadable_keys(text):
    def setup(f, home):
        return Setup(f.url, text.replace("KEY", host_key(f)))
    return setup


def instance_elsewhere(f, home):
    # The instance answers at another origin, where the token does not go: its 401 is no refusal of the token.
    other = FakeForgejo().start()
    f.route("GET", "/api/v1/repos/o/r", status=301, headers={"Location": f"{other.url}/api/v1/repos/o/r"})
    other.route("GET", "/api/v1/repos/o/r", status=401, body={"message": "token is required"})
    return Setup(f.url, {"hosts": {host_key(f): login()}}, elsewhere=other)


def signed_download(f, home, storage, **more):
    """A download that Forgejo hands on to object storage at `storage`, by a signed link."""
    f.route("GET", "/api/v1/repos/o/r/issues/1/assets",
            body=[{"id": 2, "name": "a.bin", "browser_download_url": f"{f.url}/attachments/a"}])
    f.route("GET", "/attachments/a", status=302, headers={
        "Location": f"{storage}/bucket/a?X-Amz-Credential=CRED-SECRET&X-Amz-Signature=SIG-SECRET&BARE-SECRET"
                    "#access_token=FRAGMENT-SECRET"})
    return Setup(f.url, {"hosts": {host_key(f): login()}},
                 secrets=("CRED-SECRET", "SIG-SECRET", "BARE-SECRET", "FRAGMENT-SECRET"),
                 tool=("download_issue_attachment", {**REPO, "index": 1, "asset_id": 2,
                                                     "dest_path": os.path.join(str(home), "a.bin")}), **more)


def storage_refuses(status):
    def setup(f, home):
        other = FakeForgejo().start()
        other.route("GET", "/bucket/a", status=status, body="<Error><Code>AccessDenied</Code></Error>")
        return signed_download(f, home, other.url, elsewhere=other)
    return setup


def signed_link_to_closed_port(f, home):
    return signed_download(f, home, f"http://127.0.0.1:{closed_port()}", failing=f"{f.url}/attachments/a")


def secret_in_host_query(f, home):
    # The release attachment is fetched below the base URL, which keeps its query.
    f.route("GET", "/api/v1/repos/o/r/releases/1/assets/2", body={"id": 2, "name": "a.bin", "uuid": "u1"})
    f.route("GET", "/attachments/u1", status=401, body={"message": "user does not exist"})
    return Setup(f"{f.url}/?token=HOST-SECRET&BARE-SECRET#access_token=FRAGMENT-SECRET",
                 {"hosts": {host_key(f): login()}}, secrets=("HOST-SECRET", "BARE-SECRET", "FRAGMENT-SECRET"),
                 tool=("download_release_attachment", {**REPO, "release_id": 1, "asset_id": 2,
                                                       "dest_path": os.path.join(str(home), "a.bin")}))


def redirected_elsewhere(f, home):
    # Another host name for the same server is another origin.
    f.route("GET", "/api/v1/repos/o/r", status=301,
            headers={"Location": f"http://localhost:{f.port}/moved/api/v1/repos/o/r"})
    return Setup(f.url, {"hosts": {host_key(f): login()}})


def write_redirected_elsewhere(f, home):
    # Each write to an origin of its own: the cause is the instance elsewhere, whichever origin is named.
    moves = itertools.count(2)
    f.route("POST", "/api/v1/repos/o/r/issues/1/comments", answer=lambda req: (307, {
        "Location": f"http://127.0.0.{next(moves)}:{f.port}/api/v1/repos/o/r/issues/1/comments"}, None))
    return Setup(f.url, {"hosts": {host_key(f): login()}}, env={"MCP_ALLOW_EDIT": "1"},
                 tool=("create_issue_comment", {**REPO, "index": 1, "body": "hi"}))


def write_redirected_to_sign_in(f, home):
    # A sign-in page on an origin of its own for each write: said once, and never with the query's values.
    moves = itertools.count(2)
    f.route("POST", "/api/v1/repos/o/r/issues/1/comments", answer=lambda req: (302, {
        "Location": f"http://127.0.0.{next(moves)}:{f.port}/user/login?redirect_to=SIGN-IN-SECRET"}, None))
    return Setup(f.url, {"hosts": {host_key(f): login()}}, env={"MCP_ALLOW_EDIT": "1"}, secrets=("SIGN-IN-SECRET",),
                 tool=("create_issue_comment", {**REPO, "index": 1, "body": "hi"}))


def download_from_storage(f, home):
    # Object storage on another origin serves the bytes without the token: nothing was missed.
    f.route("GET", "/api/v1/repos/o/r/issues/1/assets",
            body=[{"id": 2, "name": "a.bin", "browser_download_url": f"{f.url}/attachments/a"}])
    f.route("GET", "/attachments/a", status=302, headers={"Location": f"http://localhost:{f.port}/storage/a"})
    f.route("GET", "/storage/a", body="bytes")
    return Setup(f.url, {"hosts": {host_key(f): login()}},
                 tool=("download_issue_attachment", {**REPO, "index": 1, "asset_id": 2,
                                                     "dest_path": os.path.join(str(home), "a.bin")}))


def without_scheme(host):
    def setup(f, home):
        return Setup(host.replace("PORT", str(f.port)), {"hosts": {host_key(f): login()}})
    return setup


def unsendable_token(token):
    def setup(f, home):
        return Setup(f.url, {"hosts": {host_key(f): {**login(), "token": token}}})
    return setup


def transport(value):
    def setup(f, home):
        return Setup(f.url, {"hosts": {host_key(f): login()}}, env={"MCP_TRANSPORT": value})
    return setup


# Every proxy variable libcurl reads, so that the machine's own settings do not change a row.
NO_PROXIES = {name: "" for base in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
              for name in (base, base.upper())}


def proxied(**variables):
    """The row's proxy variables, with PORT for a port nothing listens on; the rest of them unset."""
    def setup(f, home):
        port = closed_port()
        env = {**NO_PROXIES, **{k: v.replace("PORT", str(port)) for k, v in variables.items()}}
        s = Setup(f.url, {"hosts": {host_key(f): login()}}, env=env, secrets=("PROXY-SECRET",))
        s.proxy = f"http://127.0.0.1:{port}/"
        return s
    return setup


def proxy_lines(s, shown):
    """As no_answer, with the proxy's variant of the warning and the proxy named after the URL in both lines."""
    return [("WARN", "tarnwick::net", ["a request got no answer through the proxy named by proxy",
                                       f"url={s.failing} {shown} error=", "curl_code=7"]),
            ("DEBUG", "tarnwick::net", ["request failed", f"url={s.failing} {shown} error=", "curl_code=7"])]


def relative_xdg(variable, value):
    def setup(f, home):
        return Setup(f.url, {"hosts": {host_key(f): login()}}, env={variable: value})
    return setup


def repository_address(key_suffix):
    def setup(f, home):
        return Setup(f"{f.url}/owner/repo", {"hosts": {host_key(f) + key_suffix: login()}})
    return setup


def repository_line(f):
    return ("WARN", "tarnwick", ["FORGEJO_HOST's path looks like a repository's web address",
                                 f"host={f.url}/owner/repo", f"base={f.url}"])


def api_path(suffix):
    def setup(f, home):
        return Setup(f.url + suffix, {"hosts": {host_key(f) + suffix.rstrip("/"): login()}})
    return setup


def no_answer(s, code, *more):
    """The first request that got no answer warns with libcurl's reason; the second is told at debug only."""
    return [("WARN", "tarnwick::net", ["a request got no answer", f"url={s.failing} error=", f"curl_code={code}",
                                       *more]),
            ("DEBUG", "tarnwick::net", ["request failed", f"url={s.failing} error=", f"curl_code={code}", *more])]


def handed_on_line(f, s, status):
    return ("WARN", "tarnwick::net", ["handed a request on to another origin", f"from={f.url}",
                                      f"to={s.elsewhere.url}", f"status={status}"])


def unreadable_line(home, error):
    return ("WARN", "kel_client", ["keys.json does not parse", f'file="{keys_path(home)}"', f'error="{error}"'])


def no_login_line(f, home, hosts):
    file = keys_path(home)
    return ("WARN", "kel_client", [f'host_key="{host_key(f)}"', f'file="{file}"', f"file_hosts=[{hosts}]",
                                   "file the login under host_key"])


# Each row: how it is set up, then the lines it must give in a run of two calls: (level, target, texts in the
# line[, how many at debug]). A WARN line comes once whatever the level; a DEBUG line only at debug, by default
# once: the failed request after the first, which warned.
CASES = {
    "all well": (good, lambda f, home, s: []),
    "login filed with its scheme": (key_with_scheme, lambda f, home, s: [
        no_login_line(f, home, f'"http://{host_key(f)}"')]),
    "login filed with a final slash": (key_with_slash, lambda f, home, s: [
        no_login_line(f, home, f'"{host_key(f)}/"')]),
    "no keys.json": (no_keys_file, lambda f, home, s: [no_login_line(f, home, "")]),
    "keys.json open to others": (open_keys_file, lambda f, home, s: [
        ("WARN", "kel_client", [f'file="{keys_path(home)}"', "mode=0644", "`chmod 600`"])]),
    "stored token refused": (refused_token, lambda f, home, s: [
        ("WARN", "kel_client", ["Forgejo refused the token stored", f'host_key="{host_key(f)}"',
                                f"url={s.failing}", "status=401"])]),
    "keys.json with a trailing comma": (unreadable_keys('{"hosts": {"KEY": {"type": "Application", "name": "e2e",'
                                                        ' "token": "t",}}}'), lambda f, home, s: [
        unreadable_line(home, "trailing comma at line 1 column 83")]),
    "keys.json empty": (unreadable_keys(""), lambda f, home, s: [
        unreadable_line(home, "EOF while parsing a value at line 1 column 0")]),
    "keys.json with a byte-order mark": (unreadable_keys('\ufeff{"hosts": {}}'), lambda f, home, s: [
        unreadable_line(home, "expected value at line 1 column 1")]),
    "keys.json type in lower case": (unreadable_keys('{"hosts": {"KEY": {"type": "application", "name": "e2e",'
                                                     ' "token": "t"}}}'), lambda f, home, s: [
        unreadable_line(home, "unknown variant, expected `Application` or `OAuth` at line 1 column 52")]),
    "keys.json with a token typed as a number": (unreadable_keys('{"hosts": {"KEY": {"type": "Application", "name":'
                                                                 ' "e2e", "token": 8675309123}}}'), lambda f, home, s: [
        unreadable_line(home, "invalid type: integer, expected a string at line 1 column 88")]),
    "keys.json login outside hosts": (unreadable_keys('{"KEY": {"type": "Application", "name": "e2e",'
                                                      ' "token": "t"}}'), lambda f, home, s: [
        unreadable_line(home, "missing field `hosts` at line 1 column 73")]),
    "redirect to another origin": (redirected_elsewhere, lambda f, home, s: [
        ("WARN", "tarnwick::net", ["redirected a request to another origin", f"from={f.url}",
                                   f"to=http://localhost:{f.port}", "set FORGEJO_HOST"])]),
    "write redirected to another origin": (write_redirected_elsewhere, lambda f, home, s: [
        ("WARN", "tarnwick::net", ["redirected a request to another origin", f"from={f.url}",
                                   "to=http://127.0.0."]),
        ("DEBUG", "tarnwick::net", ["request failed", "a request with a body is not redirected"], 2)]),
    "write redirected to a sign-in page elsewhere": (write_redirected_to_sign_in, lambda f, home, s: [
        ("WARN", "tarnwick::net", ["redirected a write to another origin under another path",
                                   f"from={f.url}/api/v1/repos/o/r/issues/1/comments",
                                   "/user/login?redirect_to=REDACTED", "set FORGEJO_HOST"]),
        ("DEBUG", "tarnwick::net", ["request failed", "a request with a body is not redirected"], 2)]),
    "download redirected to storage elsewhere": (download_from_storage, lambda f, home, s: []),
    "instance elsewhere refuses the token it never got": (instance_elsewhere, lambda f, home, s: [
        ("WARN", "tarnwick::net", ["redirected a request to another origin", f"from={f.url}",
                                   f"to={s.elsewhere.url}", "set FORGEJO_HOST"])]),
    "storage elsewhere answers 401": (storage_refuses(401), lambda f, home, s: [handed_on_line(f, s, 401)]),
    "storage elsewhere answers 403": (storage_refuses(403), lambda f, home, s: [handed_on_line(f, s, 403)]),
    "storage elsewhere answers 404": (storage_refuses(404), lambda f, home, s: [handed_on_line(f, s, 404)]),
    "signed link to a closed port": (signed_link_to_closed_port, lambda f, home, s: no_answer(
        s, 7, "X-Amz-Credential=REDACTED&X-Amz-Signature=REDACTED&REDACTED#REDACTED)")),
    "FORGEJO_HOST with a secret in its query": (secret_in_host_query, lambda f, home, s: [
        ("INFO", "tarnwick", ["starting tarnwick on stdio", f"host={f.url}/?token=REDACTED&REDACTED#REDACTED"]),
        ("WARN", "kel_client", ["Forgejo refused the token stored",
                                f"url={f.url}/attachments/u1?token=REDACTED&REDACTED#REDACTED"]),
        ("DEBUG", "tarnwick::net", ["request method=GET", f"url={f.url}/attachments/u1?token=REDACTED&REDACTED#REDACTED",
                                    "status=401"], 2)]),
    "FORGEJO_HOST localhost:port": (without_scheme("localhost:PORT"), lambda f, home, s: [
        ("WARN", "tarnwick", ["FORGEJO_HOST does not start with http:// or https://",
                              f"host=localhost:{f.port}"])]),
    "FORGEJO_HOST name:port": (without_scheme("forgejo.example.com:3000"), lambda f, home, s: [
        ("WARN", "tarnwick", ["FORGEJO_HOST does not start with http:// or https://",
                              "host=forgejo.example.com:3000"])]),
    "token with a line end": (unsendable_token(TOKEN + "\n"), lambda f, home, s: [
        ("WARN", "kel_client", ["cannot be sent in a header", f'host_key="{host_key(f)}"',
                                'problem="it ends in a line end"'])]),
    "token with a control character": (unsendable_token("e2e\u0001token"), lambda f, home, s: [
        ("WARN", "kel_client", ["cannot be sent in a header", f'host_key="{host_key(f)}"',
                                'problem="it holds a control character"'])]),
    "token stored with token in front": (scheme_in_front("token "), lambda f, home, s: [
        ("WARN", "kel_client", ["starts with the word named by word", f'host_key="{host_key(f)}"', 'word="token"'])]),
    "token stored with Bearer in front": (scheme_in_front("Bearer "), lambda f, home, s: [
        ("WARN", "kel_client", ["store the token alone", 'word="Bearer"'])]),
    "token stored with bearer and a tab in front": (scheme_in_front("bearer\t"), lambda f, home, s: [
        ("WARN", "kel_client", ["store the token alone", 'word="bearer"'])]),
    "https against plain http": (https_to_plain_http, lambda f, home, s: no_answer(
        s, 35, 'curl_text="SSL connect error"')),
    "host name typo": (typo_host, lambda f, home, s: no_answer(s, 6, "forgejo.invalid")),
    "closed port": (closed, lambda f, home, s: no_answer(s, 7, 'curl_text="Couldn\'t connect to server"')),
    "token request to a closed port": (token_to_closed_port, lambda f, home, s: no_answer(s, 7, "method=POST")),
    "download from a closed port": (download_from_closed_port, lambda f, home, s: no_answer(s, 7, "method=GET")),
    "http_proxy that does not answer": (proxied(
        http_proxy="http://user:PROXY-SECRET@127.0.0.1:PORT/?key=PROXY-SECRET"), lambda f, home, s: proxy_lines(
        s, f"proxy={s.proxy}?key=REDACTED proxy_from=http_proxy")),
    "all_proxy without a scheme that does not answer": (proxied(all_proxy="127.0.0.1:PORT"), lambda f, home, s:
        proxy_lines(s, f"proxy={s.proxy} proxy_from=all_proxy")),
    "ALL_PROXY, below no_proxy for another host": (proxied(ALL_PROXY="127.0.0.1:PORT", no_proxy="forgejo.example"),
                                                   lambda f, home, s: proxy_lines(
                                                       s, f"proxy={s.proxy} proxy_from=ALL_PROXY")),
    "HTTP_PROXY, which libcurl never reads": (proxied(HTTP_PROXY="127.0.0.1:PORT"), lambda f, home, s: []),
    "https_proxy, for https only": (proxied(https_proxy="127.0.0.1:PORT"), lambda f, home, s: []),
    "http_proxy with the host in no_proxy": (proxied(http_proxy="127.0.0.1:PORT", NO_PROXY="localhost,127.0.0.1"),
                                             lambda f, home, s: []),
    "XDG_DATA_HOME with ~": (relative_xdg("XDG_DATA_HOME", "~/.local/share"), lambda f, home, s: [
        ("WARN", "tarnwick", ["XDG_DATA_HOME is not an absolute path, so it is ignored", 'value="~/.local/share"',
                              f'used="{home}/.local/share"'])]),
    "XDG_CONFIG_HOME relative": (relative_xdg("XDG_CONFIG_HOME", "config"), lambda f, home, s: [
        ("WARN", "tarnwick", ["XDG_CONFIG_HOME is not an absolute path", 'value="config"', f'used="{home}/.config"'])]),
    "MCP_TRANSPORT=sse": (transport("sse"), lambda f, home, s: [
        ("WARN", "tarnwick", ['MCP_TRANSPORT is not "http", so this serves stdio', 'value="sse"'])]),
    "MCP_TRANSPORT=streamable-http": (transport("streamable-http"), lambda f, home, s: [
        ("WARN", "tarnwick", ["serves stdio", 'value="streamable-http"'])]),
    "FORGEJO_HOST a repository's web address": (repository_address(""), lambda f, home, s: [
        repository_line(f), ("WARN", "kel_client", [
            "no login in keys.json for this host key", "looks like a repository's web address",
            f'host_key="{host_key(f)}/owner/repo"', f'file_hosts=["{host_key(f)}"]', f"base={f.url}"])]),
    "FORGEJO_HOST a repository's web address, the login filed under it": (repository_address("/owner/repo"),
                                                                         lambda f, home, s: [repository_line(f)]),
    "FORGEJO_HOST with /api/v1": (api_path("/api/v1"), lambda f, home, s: [
        ("WARN", "tarnwick", ["FORGEJO_HOST ends in /api/v1", f"host={f.url}/api/v1"])]),
    "FORGEJO_HOST with /api/v1/": (api_path("/api/v1/"), lambda f, home, s: [
        ("WARN", "tarnwick", ["FORGEJO_HOST ends in /api/v1", f"host={f.url}/api/v1/"])]),
}

# The answers of the rows whose fault is new to the log: each is what it was before the warning came.
ANSWERS = {
    "stored token refused": "unexpected status code 401 Unauthorized",
    "token stored with token in front": "unexpected status code 401 Unauthorized",
    "keys.json with a trailing comma": "trailing comma at line 1 column 83",
    "keys.json with a token typed as a number": "invalid type: integer `8675309123`, expected a string at line 1 column 88",
    "redirect to another origin": "not found: not found",
    "FORGEJO_HOST localhost:port": "scheme must be http or https",
    "token with a line end": "API key should be ascii",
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
        try:
            want = expected(forgejo, tmp_path, setup)
            runs = {level: served(tmp_path, setup, level) for level in (None, "debug")}
        finally:
            if setup.elsewhere:
                setup.elsewhere.stop()
    for level, (_, lines, err) in runs.items():
        for secret in setup.secrets:
            assert secret not in err
        for wanted_level, target, texts, *count in want:
            found = [l for l in lines if l[:2] == (wanted_level, target) and all(t in l[2] for t in texts)]
            if wanted_level in ("WARN", "INFO"):
                assert len(found) == 1, err  # once per process, though the store is read on every call
            else:
                assert len(found) == ((count[0] if count else 1) if level == "debug" else 0), err
        unasked = [l for l in lines if l[0] == "WARN" and not any(
            w[0] == "WARN" and all(t in l[2] for t in w[2]) for w in want)]
        assert unasked == [], err
        assert level == "debug" or not any(l[0] == "DEBUG" for l in lines), err
        if not any(w[0] == "DEBUG" for w in want):
            assert not any(l[0] == "DEBUG" and l[2].startswith("request failed") for l in lines), err
    # What the client is answered does not depend on the level.
    assert runs[None][0] == runs["debug"][0]
    if name == "download redirected to storage elsewhere":
        assert all("error" not in a for a in runs[None][0]), runs[None][0]
    if name in ANSWERS:
        assert [error_of(a) for a in runs[None][0]] == [(-32603, ANSWERS[name])] * 2
    assert (KEYS_NOTICE in runs[None][2]) == (name == "no keys.json")
    if name == "keys.json open to others" or name.startswith("token stored with"):
        stored = setup.keys["hosts"][host_key(forgejo)]["token"]
        sent = [r.header("Authorization") for r in forgejo.requests]
        assert sent and all(h == f"token {stored}" for h in sent)  # used all the same, as stored


def test_debug_line_for_every_request_names_method_url_status_and_time(tmp_path):
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        forgejo.route("GET", "/api/v1/repos/o/r/issues/1/assets",
                      body=[{"id": 2, "name": "a.bin", "browser_download_url": f"{forgejo.url}/attachments/a"}])
        forgejo.route("GET", "/attachments/a", body="bytes")
        env = isolated_env(tmp_path, forgejo_host=forgejo.url, extra={"SPDLOG_LEVEL": "debug"})
        write_keys(tmp_path, {"hosts": {host_key(forgejo): login()}})
        with StdioClient(env) as c:
            c.call_tool("get_repo", REPO)
            c.call_tool("get_repo", {"owner": "o", "repo": "missing"})
            c.call_tool("download_issue_attachment", {**REPO, "index": 1, "asset_id": 2,
                                                      "dest_path": os.path.join(str(tmp_path), "a.bin")})
            status, err = c.close()
    assert status == 0, err
    line = re.compile(r"^\S+Z +DEBUG tarnwick::net: request method=(\S+) url=(\S+) status=(\d+) ms=(\d+)$")
    seen = [m.groups()[:3] for m in map(line.match, err.splitlines()) if m]
    api = f"{forgejo.url}/api/v1/repos/o"
    assert seen == [("GET", f"{api}/r", "200"), ("GET", f"{api}/missing", "404"),
                    ("GET", f"{api}/r/issues/1/assets", "200"), ("GET", f"{forgejo.url}/attachments/a", "200")], err
    assert TOKEN not in err


NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--")
DENIED = (-32603, "Permission denied (os error 13)")


@pytest.mark.parametrize("made", ["with sudo", "mode 000"])
def test_a_keys_json_the_server_cannot_read_is_named(made):
    """Root reads any file, so as root the server runs as nobody: a keys.json of root's (as sudo makes it), or one
    of its own with no permission bit, stops it alike."""
    root = os.geteuid() == 0
    if root and shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv, so no file can be kept from the server")
    if made == "with sudo" and not root:
        pytest.skip("needs root to make a keys.json of root's")
    top = tempfile.mkdtemp(prefix="tarnwick-keys-")  # pytest's own folders are private to their owner
    try:
        os.chmod(top, 0o755)
        home = os.path.join(top, "home")
        os.makedirs(home)
        with FakeForgejo() as forgejo:
            env = isolated_env(home, forgejo_host=forgejo.url)
            keys = write_keys(home, {"hosts": {host_key(forgejo): login()}})
            user = NOBODY if root else os.geteuid()
            for folder, dirs, files in os.walk(home):
                for name in [folder, *(os.path.join(folder, f) for f in files)]:
                    os.chown(name, user, user)
            if made == "with sudo":
                os.chown(keys, 0, 0)
            else:
                os.chmod(keys, 0)
            with StdioClient(env, prefix=AS_NOBODY if root else ()) as c:
                answers = [error_of(c.call_tool("get_repo", REPO)) for _ in range(2)]
                status, err = c.close()
            assert forgejo.requests == []
    finally:
        shutil.rmtree(top)
    assert status == 0, err
    assert answers == [DENIED] * 2  # the answer stays as it was
    warnings = [l for l in map(LOG_LINE.match, err.splitlines()) if l and l.group(1) == "WARN"]
    assert len(warnings) == 1, err
    assert warnings[0].group(2) == "kel_client"
    line = warnings[0].group(3)
    assert line.startswith("keys.json cannot be read"), line
    assert f'file="{keys}"' in line and f'error="{DENIED[1]}"' in line, line
    assert f'user="{pwd.getpwuid(user).pw_name}"' in line, line
