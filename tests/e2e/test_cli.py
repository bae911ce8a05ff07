"""The command line: streams, texts and exit statuses of help, version and usage errors."""
import os
import re

import pytest

from harness import BIN, isolated_env, run

BANNER = re.compile(r"^tarnwick 0\.2\.0 \([0-9a-f]{12}, built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n$")


@pytest.fixture
def env(tmp_path):
    return isolated_env(tmp_path)


def test_version_flags_and_commands_print_the_same_banner(env):
    outputs = []
    for args in (["--version"], ["-V"], ["version"], ["version", "show"]):
        status, out, err = run(args, env)
        assert status == 0, args
        assert err == "", args
        assert BANNER.match(out), (args, out)
        outputs.append(out)
    assert len(set(outputs)) == 1
    assert len(outputs[0]) == len("tarnwick ") + 48 + 1


def test_no_arguments_prints_help_on_stderr_with_status_2(env):
    status, out, err = run([], env)
    assert status == 2
    assert out == ""
    assert "Model Context Protocol server exposing Forgejo operations" in err
    assert "serve" in err and "version" in err


def test_help_goes_to_stdout_with_status_0(env):
    status, out, err = run(["--help"], env)
    assert status == 0 and err == ""
    assert "Model Context Protocol server exposing Forgejo operations" in out
    # The usage line names the program by the file it was started as.
    assert os.path.basename(BIN) in out
    for text in ("Print help", "Print version", "Show version, check for updates, or replace the running binary",
                 "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)",
                 "Print this message or the help of the given subcommand(s)"):
        assert text in out, text


@pytest.mark.parametrize("args,texts", [
    (["serve", "--help"], ["Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)",
                           "Allow non-deleting write operations (create/edit/update/merge/fork/...). Env: `MCP_ALLOW_EDIT=1`",
                           "Allow destructive and access-revoking operations (delete/remove/...). Env: `MCP_ALLOW_DELETE=1`",
                           "Master switch implying both --allow-edit and --allow-delete. Env: `MCP_ALLOW_GLOBAL_WRITE=1`"]),
    (["help", "serve"], ["--allow-global-write"]),
    (["help"], ["Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)", "-V,--version"]),
    (["version", "help"], ["Query the Generic Package registry for whether a newer build is available"]),
    (["version", "-h"], ["Print the version banner (default when no subcommand is given)",
                         "Query the Generic Package registry for whether a newer build is available",
                         "Replace the running binary with the latest from the Generic Package registry"]),
    (["version", "update", "--help"], ["Override the package base URL baked at build time via `TARNWICK_UPDATE_URL`",
                                       "Print what would happen without downloading or replacing",
                                       "Download and replace even when the remote build is not newer than the running binary",
                                       "URL"]),
    (["version", "help", "update"], ["--dry-run"]),
])
def test_subcommand_help(env, args, texts):
    status, out, err = run(args, env)
    assert status == 0, err
    for text in texts:
        assert text in out, text


@pytest.mark.parametrize("args", [
    ["frobnicate"],
    ["--frobnicate"],
    ["serve", "-e"],
    ["serve", "-V"],
    ["serve", "--allow-edit=true"],
    ["serve", "--allow-edit=false"],
    ["serve", "extra"],
    ["version", "update", "--url"],
    ["version", "update", "--url", "--dry-run"],  # an option is no value: the dry run must not be lost
    ["version", "update", "--url", "-x"],
    ["version", "check", "--force"],
    ["version", "show", "--dry-run"],
    ["help", "nonsense"],
])
def test_usage_errors_go_to_stderr_with_status_2(env, args):
    status, out, err = run(args, env)
    assert status == 2, (args, out, err)
    assert out == ""
    assert err.strip() != ""


# A URL with every kind of secret: a user name, a password, query values and a fragment; and one whose blanks and
# quote would split it into words. Any part of a secret is found by one of the words in SECRETS.
SECRETS = ("uname7", "7secret", "secret7")
URLS = ["http://uname7:pw7secret@host.example/?t=qsecret7#fsecret7",
        "http://uname7:pw 7secret@host.example/x?t=q secret7&s='qsecret7#f secret7"]


@pytest.mark.parametrize("url", URLS, ids=["url", "url with blanks"])
@pytest.mark.parametrize("args", [
    ["{}"],  # unrecognized subcommand
    ["help", "{}"],
    ["help", "serve", "{}"],
    ["version", "help", "{}"],
    ["serve", "{}"],  # extra positional
    ["serve", "--allow-edit", "{}", "{}"],
    ["serve", "--", "{}"],
    ["serve", "--{}"],
    ["serve", "--x={}"],
    ["serve", "--allow-edit={}"],  # a value for a flag
    ["version", "{}"],
    ["version", "show", "{}"],
    ["version", "check", "{}"],
    ["version", "check", "--url", "{}"],  # check takes no --url
    ["version", "check", "--url={}"],
    ["version", "check", "--force={}"],
    ["version", "update", "{}"],
    ["version", "update", "--url", "https://registry.example/", "{}"],
    ["version", "update", "--dry-run={}"],
    ["version", "update", "--", "{}"],
])
def test_usage_errors_show_no_url_secret(env, args, url):
    status, out, err = run([a.format(url) for a in args], env)
    assert status == 2, (args, out, err)
    assert out == ""
    assert err.startswith("error: ") and err.endswith("\n\nFor more information, try '--help'.\n"), err
    for secret in SECRETS:
        assert secret not in err, (secret, err)
    # The argument is still named, without its secrets.
    assert "host.example" in err and "REDACTED" in err, err


def test_usage_errors_keep_other_arguments_as_given(env):
    status, _, err = run(["serve", "plain-word", "a=b"], env)
    assert status == 2
    assert err.startswith("error: The following arguments were not expected: a=b plain-word\n"), err


def test_url_written_with_equals_keeps_its_value_even_empty(env):
    status, out, err = run(["version", "update", "--url=", "--dry-run"], env)
    assert status == 0, err
    assert out == run(["version", "update", "--url", "", "--dry-run"], env)[1]
    # after "=" a leading hyphen is part of the value
    status, out, err = run(["version", "update", "--url=-x", "--dry-run"], env)
    assert status == 0, err
    assert out.startswith("Updating from -x/latest/"), out


def test_version_commands_log_nothing(env):
    env = dict(env, SPDLOG_LEVEL="trace")
    status, out, err = run(["version"], env)
    assert status == 0 and err == ""
