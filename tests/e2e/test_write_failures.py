"""Writes that the file system refuses fail the one call that made them, with the system's text, and leave no
file: past the file size limit (ulimit -f, a service's LimitFSIZE) a download and a raw file's scratch copy, and on
a full file system (a small tmpfs, /dev/full) a download. The server goes on serving, over stdio and over HTTP,
where other sessions never notice. (A refresh's write-back that fails keeps the new login instead: see
test_refresh_write_back.py.)"""
import contextlib
import json
import os
import subprocess

import pytest

from fake_forgejo import FakeForgejo, Stream
from harness import StdioClient, isolated_env, tool_text, write_keys
from http_harness import HttpServer
from tool_calls import TOKEN, error_of, host_key

LIMIT = 1024 * 1024
BIG = 5 * 1024 * 1024
TOO_LARGE = (-32603, "File too large (os error 27)")
NO_SPACE = (-32603, "No space left on device (os error 28)")
OR = {"owner": "o", "repo": "r"}
NOTE = f"[binary file: {BIG} bytes, not valid UTF-8 text]"


def routes(fake):
    fake.route("GET", "/api/v1/repos/o/r/archive/big.zip", body=Stream(BIG))
    fake.route("GET", "/api/v1/repos/o/r/archive/small.zip", body=b"small")
    fake.route("GET", "/api/v1/repos/o/r/releases/1/assets/2", body={"id": 2, "name": "big.bin", "uuid": "u-2"})
    fake.route("GET", "/attachments/u-2", body=Stream(BIG, chunked=True))
    fake.route("GET", "/api/v1/repos/o/r/raw/big.txt", body=Stream(BIG, text=True))
    fake.route("GET", "/api/v1/repos/o/r/raw/big.bin", body=Stream(BIG))


def with_login(home, fake):
    write_keys(home, {"hosts": {host_key(fake): {"type": "Application", "name": "e2e", "token": TOKEN}}})
    return isolated_env(home, forgejo_host=fake.url)


def limited(env):
    return StdioClient(env, prefix=("prlimit", f"--fsize={LIMIT}"))


def archive(name, dest):
    return {**OR, "archive": name, "dest_path": str(dest / name)}


def test_writes_past_the_file_size_limit_fail_their_call_and_the_server_goes_on(tmp_path):
    home, dest = tmp_path / "home", tmp_path / "out"
    dest.mkdir()
    with FakeForgejo() as fake:
        routes(fake)
        with limited(with_login(home, fake)) as c:
            failed = [error_of(c.call_tool(tool, args)) for tool, args in [
                ("get_release_archive", archive("big.zip", dest)),
                ("download_release_attachment", {**OR, "release_id": 1, "asset_id": 2}),  # into the temp folder
                ("get_raw_file", {**OR, "filepath": "big.txt"}),  # its scratch copy
            ]]
            # A binary file's bytes are only counted, so it never reaches the limit.
            binary = tool_text(c.call_tool("get_raw_file", {**OR, "filepath": "big.bin"}))
            small = json.loads(tool_text(c.call_tool("get_release_archive", archive("small.zip", dest))))
            status, _ = c.close()
    assert failed == [TOO_LARGE] * 3
    assert binary == NOTE
    assert small["bytes"] == 5
    assert os.listdir(dest) == ["small.zip"]
    assert os.listdir(home / "tmp") == []
    assert status == 0


def test_over_http_a_write_past_the_limit_fails_one_call_and_every_session_goes_on(tmp_path):
    home, dest = tmp_path / "home", tmp_path / "out"
    dest.mkdir()
    with FakeForgejo() as fake:
        routes(fake)
        with_login(home, fake)
        with HttpServer(home, forgejo_host=fake.url, fsize=LIMIT) as server:
            assert server.started, server.stderr()
            first, _ = server.initialize()
            other, _ = server.initialize()

            def call(session, args):
                return server.call("tools/call", {"name": "get_release_archive", "arguments": args}, session)

            assert error_of(call(first, archive("big.zip", dest))) == TOO_LARGE
            assert json.loads(tool_text(call(other, archive("small.zip", dest))))["bytes"] == 5
            assert json.loads(tool_text(call(first, archive("small.zip", dest))))["bytes"] == 5
            assert server.proc.poll() is None
    assert os.listdir(dest) == ["small.zip"]


@contextlib.contextmanager
def tmpfs(folder, size):
    """A tmpfs of `size` bytes mounted on `folder` (made when missing) for the block; skips the test where it may not
    mount one."""
    os.makedirs(folder, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace").strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs, mounted for the test; skipped where the test may not mount one."""
    with tmpfs(tmp_path / "full", LIMIT) as folder:
        yield folder


def full_disk_calls(home, targets):
    """(code, message) of a 5 MiB download to each target, then the answer of a small one, and the exit status."""
    with FakeForgejo() as fake:
        routes(fake)
        with StdioClient(with_login(home, fake)) as c:
            failed = [error_of(c.call_tool("get_release_archive", {**OR, "archive": "big.zip", "dest_path": target}))
                      for target in targets]
            small = c.call_tool("get_release_archive", {**OR, "archive": "small.zip", "dest_path": targets[0]})
            status, _ = c.close()
    return failed, small, status


def test_a_download_to_a_full_file_system_fails_its_call_and_gives_the_space_back(tmp_path, small_tmpfs):
    failed, small, status = full_disk_calls(tmp_path / "home", [str(small_tmpfs / "big.zip")])
    assert failed == [NO_SPACE]
    # The part took all the room: a small file fits only because it went.
    assert json.loads(tool_text(small))["bytes"] == 5
    assert os.listdir(small_tmpfs) == ["big.zip"]
    assert status == 0


def test_a_download_to_a_full_device_fails_its_call(tmp_path):
    failed, small, status = full_disk_calls(tmp_path / "home", ["/dev/full"])
    assert failed == [NO_SPACE]
    assert error_of(small) == NO_SPACE
    assert status == 0
