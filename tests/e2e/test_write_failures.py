"""Writes that the file system refuses fail the one call that made them, with the system's text, and leave no
file: past the file size limit (ulimit -f, a service's LimitFSIZE) a download, a raw file's scratch copy and the
credential store's write-back, and on a full file system (a small tmpfs, /dev/full) a download. The server goes
on serving, over stdio and over HTTP, where other sessions never notice."""
import json
import os
import subprocess

import pytest

from fake_forgejo import FakeForgejo, Stream
from harness import StdioClient, isolated_env, keys_path, tool_text, write_keys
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


def test_a_credential_store_write_back_past_the_limit_fails_the_call_and_keeps_the_store(tmp_path):
    with FakeForgejo() as fake:
        fake.route("POST", "/login/oauth/access_token",
                   body={"access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600})
        fake.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        # Another login large enough that the store written back passes the limit.
        write_keys(tmp_path, {"hosts": {
            host_key(fake): {"type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
                             "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]},
            "elsewhere.example": {"type": "Application", "name": "other", "token": "k" * (2 * LIMIT)}}})
        folder = tmp_path / ".config" / "keltool"
        folder.mkdir(parents=True)
        (folder / "client_ids").write_text(f"{host_key(fake)} 00000000-0000-4000-8000-000000000000\n")
        with open(keys_path(tmp_path), "rb") as f:
            before = f.read()
        with limited(isolated_env(tmp_path, forgejo_host=fake.url)) as c:
            answers = [c.call_tool("get_repo", OR) for _ in range(2)]
            status, _ = c.close()
    assert [error_of(a) for a in answers] == [TOO_LARGE] * 2
    with open(keys_path(tmp_path), "rb") as f:
        assert f.read() == before
    assert sorted(os.listdir(os.path.dirname(keys_path(tmp_path)))) == ["keys.json", "keys.json.lock"]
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


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs, mounted for the test; skipped where the test may not mount one."""
    folder = tmp_path / "full"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={LIMIT}", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace").strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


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
