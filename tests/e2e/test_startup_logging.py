"""serve start-up: the order of steps, the log lines and the top-level error report."""
import re

import pytest

from harness import StdioClient, isolated_env, run
from http_harness import HttpServer

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN|ERROR|DEBUG|TRACE) ([a-z:]+): (.*)$")


def log_lines(err):
    return [l for l in err.splitlines() if LINE.match(l)]


def test_write_policy_then_stdio_start(tmp_path):
    env = isolated_env(tmp_path, forgejo_host="https://user:secret@forge.example.org:8443/base")
    with StdioClient(env) as c:
        c.request("ping")
        status, err = c.close()
    assert status == 0
    lines = log_lines(err)
    assert LINE.match(lines[0]).group(3) == "write policy edit=false delete=false"
    m = LINE.match(lines[1])
    assert m.group(1) == "INFO" and m.group(2) == "tarnwick"
    assert m.group(3) == "starting tarnwick on stdio host=https://forge.example.org:8443/base"
    # Credentials in FORGEJO_HOST are never shown.
    assert "secret" not in err and "user:" not in err


# A credential in FORGEJO_HOST (its user name and password, a query part, its fragment) never reaches standard error,
# whatever the URL's form.
SECRET_HOSTS = [
    ("https://user:secret@forge.example.org:8443/base?token=s3cr3t&SIGNATURE&empty=#access_token=fragment-secret",
     "host=https://forge.example.org:8443/base?token=REDACTED&REDACTED&empty=#REDACTED"),
    # Without a scheme the user name reads as one: the warning that says so shows the host alone as well.
    ("user:secret@forgejo.example.com:3000", "host=forgejo.example.com:3000"),
]


@pytest.mark.parametrize("secret_host,shown", SECRET_HOSTS)
def test_start_lines_show_the_host_without_its_secrets(tmp_path, secret_host, shown):
    with StdioClient(isolated_env(tmp_path, forgejo_host=secret_host)) as c:
        _, stdio = c.close()
    with HttpServer(tmp_path, forgejo_host=secret_host) as server:
        assert server.started, server.stderr()
        _, http = server.signal()
    for err, start in ((stdio, "starting tarnwick on stdio"), (http, "starting tarnwick on http")):
        lines = log_lines(err)
        assert shown in next(l for l in lines if start in l), err
        assert all(shown in l for l in lines if "WARN" in l and "FORGEJO_HOST" in l), err
        for secret in ("secret", "s3cr3t", "SIGNATURE", "user:"):
            assert secret not in err, err


@pytest.mark.parametrize("host,warned", [
    (None, True),
    (b"\xc0\xaf".decode("utf-8", "surrogateescape"), True),  # not UTF-8: as if unset
    ("https://forge.example.org", False),  # the same URL, set on purpose
])
def test_unset_forgejo_host_is_said_at_start(tmp_path, host, warned):
    env = isolated_env(tmp_path, forgejo_host=host)
    with StdioClient(env) as c:
        status, err = c.close()
    assert status == 0
    warnings = [l for l in log_lines(err) if LINE.match(l).group(1) == "WARN"]
    assert len(warnings) == int(warned), err
    if warned:
        assert " WARN tarnwick: FORGEJO_HOST is not set" in warnings[0]
        assert warnings[0].endswith(" host=https://forge.example.org/")


@pytest.mark.parametrize("flags,extra,edit,delete", [
    (["--allow-edit"], {}, "true", "false"),
    (["--allow-delete"], {}, "false", "true"),
    ([], {"MCP_ALLOW_GLOBAL_WRITE": "TRUE"}, "true", "true"),
    (["--allow-edit"], {"MCP_ALLOW_EDIT": "0"}, "true", "false"),
])
def test_write_policy_fields(tmp_path, flags, extra, edit, delete):
    env = isolated_env(tmp_path, extra=extra, forgejo_host="http://127.0.0.1:9")
    with StdioClient(env, args=["serve", *flags]) as c:
        status, err = c.close()
    assert f"write policy edit={edit} delete={delete}" in err


def test_colour_unless_no_color(tmp_path):
    env = isolated_env(tmp_path, forgejo_host="http://127.0.0.1:9")
    overlong_slash = b"\xc0\xaf".decode("utf-8", "surrogateescape")  # not UTF-8: as if unset
    for value, coloured in (("1", False), ("", True), (overlong_slash, True)):
        env["NO_COLOR"] = value
        with StdioClient(env) as c:
            _, err = c.close()
        assert ("\x1b[" in err) == coloured, repr(value)


NOT_UTF8 = b"\xffdebug".decode("utf-8", "surrogateescape")


# Each row: SPDLOG_LEVEL, how the warning shows it (None: it is a filter, and no warning), whether debug events pass.
@pytest.mark.parametrize("value,shown,debug", [
    ("", None, False),
    ("warn", None, False),
    ("DEBUG", None, True),
    ("info,tarnwick=debug", None, True),
    ("verbose", '"verbose"', False),
    ("not a level at all", '"not a level at all"', False),
    ("tarnwick=verbose", '"tarnwick=verbose"', False),
    ("debug,kel_client=loud", '"debug,kel_client=loud"', False),  # one item that is no filter voids them all
    ("=debug", '"=debug"', False),
    (NOT_UTF8, "(not UTF-8)", False),
])
def test_filter_variable(tmp_path, value, shown, debug):
    env = isolated_env(tmp_path, forgejo_host="http://127.0.0.1:9", extra={"SPDLOG_LEVEL": value})
    with StdioClient(env) as c:
        _, err = c.close()
    lines = log_lines(err)
    warnings = [l for l in lines if LINE.match(l).group(1) == "WARN"]
    if shown is None:
        assert warnings == [], err
    else:
        assert len(warnings) == 1, err
        assert " WARN tarnwick: SPDLOG_LEVEL is not a log filter, so the level info applies: " in warnings[0]
        assert "trace, debug, info, warn, error, critical and off" in warnings[0]
        assert warnings[0].endswith(f" value={shown}")
    assert ("write policy" in err) == (value != "warn"), err  # the level info, unless a filter says otherwise
    assert any(LINE.match(l).group(1) == "DEBUG" for l in lines) == debug, err


@pytest.mark.parametrize("host,shown,message", [
    ("", '""', "relative URL without a base"),
    ("forge.example.org", '"forge.example.org"', "relative URL without a base"),
    # Quotes written into a client's env stay in the value, and show as quotes.
    ('"https://forge.example.org"', r'"\"https://forge.example.org\""', "relative URL without a base"),
    # ... and keep their closing one when the value has a query or a fragment, which are cut within the quotes.
    ('"https://user:secret@forge.example.org/?token=s3cr3t#secret"',
     r'"\"https://forge.example.org/?token=REDACTED#REDACTED\""', "relative URL without a base"),
    ("'https://forge.example.org/?s3cr3t'", "\"'https://forge.example.org/?REDACTED'\"", "relative URL without a base"),
    ("https://", '"https://"', "empty host"),
    ("https://user:secret@forge.example.org:70000/?token=s3cr3t", '"https://forge.example.org:70000/?token=REDACTED"',
     "invalid port number"),
    ("http://a b/", '"http://a b/"', "invalid domain character"),
])
def test_unparsable_forgejo_host(tmp_path, host, shown, message):
    env = isolated_env(tmp_path, forgejo_host=host)
    status, out, err = run(["serve"], env)
    assert status == 1
    assert out == ""
    assert err.startswith(f"Error: FORGEJO_HOST={shown} does not parse as a URL: set it to the base URL of your "
                          "Forgejo alone, with its scheme and without quotes, such as https://forgejo.example.com\n"
                          f"\nCaused by:\n    {message}\n\nLocation:\n    src/"), err
    assert "secret" not in err and "s3cr3t" not in err
    assert log_lines(err) == []  # the server object fails before anything is logged


def test_blanks_around_forgejo_host_are_dropped(tmp_path):
    env = isolated_env(tmp_path, forgejo_host="  https://forge.example.org  ")
    with StdioClient(env) as c:
        _, err = c.close()
    assert "host=https://forge.example.org/" in err
