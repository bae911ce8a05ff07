"""A refresh whose lock file cannot be made or opened (a folder the server may not write and no lock file yet, a lock
file another user left, a read-only file system) goes on without it: the token request is sent, the calls succeed,
and one warning names the lock file and the error. A lock file that may only be read is still taken. A login kept in
memory because a folder took keys.json's place during the exchange serves the calls that waited for that refresh and
every later one until the folder goes."""
import contextlib
import ctypes
import fcntl
import json
import os
import select
import struct
import subprocess
import threading
import time

import pytest

from call_clients import Stdio, call_message, open_session
from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, keys_path, tool_text
from test_refresh_waits import OR, TOKENS, expired_login, token_endpoint
from test_refresh_write_back import KEPT, end_serving, home, refused_as_nobody  # noqa: F401 (home is a fixture)
from test_write_failures import tmpfs
from tool_calls import host_key

# keys.json.lock alone: the lock of the user's own takes its place (tests/e2e/test_refresh_turns_without_lock.py).
UNAVAILABLE = "keys.json.lock cannot be made or opened, so the processes of this server that run as this user take turns"
DENIED = "Permission denied (os error 13)"
READ_ONLY = "Read-only file system (os error 30)"


def lock_path(home):
    return keys_path(home) + ".lock"


def lines_with(text, stderr):
    return [line for line in stderr.splitlines() if text in line]


@contextlib.contextmanager
def remounted_read_only(folder):
    """The tmpfs on `folder` read-only for the block; skips where it cannot be remounted so."""
    remounted = subprocess.run(["mount", "-o", "remount,ro", folder], capture_output=True)
    if remounted.returncode != 0:
        pytest.skip("cannot make a tmpfs read-only here: " + remounted.stderr.decode(errors="replace").strip())
    try:
        yield
    finally:
        subprocess.run(["mount", "-o", "remount,rw", folder], check=True)


def read_only_store(home, forgejo, undo, lock_file):
    """An expired login on a read-only file system, with a lock file made before when `lock_file`; gives the
    store's text."""
    folder = os.path.dirname(keys_path(home))
    undo.enter_context(tmpfs(folder, 1024 * 1024))
    before = expired_login(home, forgejo)
    if lock_file:
        open(lock_path(home), "w").close()
    undo.enter_context(remounted_read_only(folder))
    return before


# Each sets up an expired login with its cause in `home` and gives what runs the server, the system's text for
# making the lock file, whether keys.json takes the new tokens, and the store's text before.
def no_lock_file_in_a_folder_the_server_may_not_write(home, forgejo, undo):
    before = expired_login(home, forgejo)
    prefix = refused_as_nobody(home)
    folder = os.path.dirname(keys_path(home))
    os.chmod(folder, 0o500)
    undo.callback(os.chmod, folder, 0o700)
    return prefix, DENIED, False, before


def a_lock_file_another_user_left(home, forgejo, undo):
    before = expired_login(home, forgejo)
    open(lock_path(home), "w").close()
    prefix = refused_as_nobody(home)
    if prefix:
        os.chown(lock_path(home), 0, 0)  # left by a run through sudo
        os.chmod(lock_path(home), 0o600)
    else:
        os.chmod(lock_path(home), 0)
    return prefix, DENIED, True, before


def a_read_only_file_system_without_a_lock_file(home, forgejo, undo):
    return (), READ_ONLY, False, read_only_store(home, forgejo, undo, lock_file=False)


# Spent as soon as they come (a lifetime of one minute counts as none), so that every call refreshes.
SPENT_AT_ONCE = {**TOKENS, "expires_in": 60}


@pytest.mark.parametrize("cause", [no_lock_file_in_a_folder_the_server_may_not_write, a_lock_file_another_user_left,
                                   a_read_only_file_system_without_a_lock_file], ids=lambda c: c.__name__)
def test_a_refresh_whose_lock_file_cannot_be_had_goes_on_without_it(home, cause):
    """Two calls, each of which refreshes: the second sends the refresh token the first got, and the warning is
    said once."""
    with FakeForgejo() as forgejo, contextlib.ExitStack() as undo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (200, {}, SPENT_AT_ONCE))
        prefix, error, written, before = cause(home, forgejo, undo)
        with StdioClient(isolated_env(home, forgejo_host=forgejo.url), prefix=prefix) as client:
            answers = [client.call_tool("get_repo", OR) for _ in range(2)]
            status, stderr = client.close()
        with open(keys_path(home), encoding="utf-8") as f:
            stored = f.read()
        api = forgejo.api_requests()
    assert status == 0, stderr
    assert [a.get("error") for a in answers] == [None, None], stderr
    assert [json.loads(tool_text(a))["id"] for a in answers] == [1, 1]
    assert [r.json()["refresh_token"] for r in asked] == ["r1", "next"]
    assert [r.header("Authorization") for r in api] == ["token fresh"] * 2
    warnings = lines_with(UNAVAILABLE, stderr)
    assert len(warnings) == 1, stderr
    assert "WARN" in warnings[0] and json.dumps(lock_path(home)) in warnings[0] and error in warnings[0]
    kept = lines_with(KEPT, stderr)
    if written:
        login = json.loads(stored)["hosts"][host_key(forgejo)]
        assert (login["token"], login["refresh_token"]) == ("fresh", "next")
        assert kept == [], stderr
    else:
        assert stored == before
        assert len(kept) == 1 and error in kept[0], stderr


def test_a_kept_login_is_written_once_keys_json_can_take_it_though_the_lock_file_still_cannot_be_had(home):
    with FakeForgejo() as forgejo, contextlib.ExitStack() as undo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (200, {}, TOKENS))
        prefix, *_ = a_lock_file_another_user_left(home, forgejo, undo)
        folder = os.path.dirname(keys_path(home))
        os.chmod(folder, 0o500)
        with StdioClient(isolated_env(home, forgejo_host=forgejo.url), prefix=prefix) as client:
            first = client.call_tool("get_repo", OR)
            os.chmod(folder, 0o700)
            second = client.call_tool("get_repo", OR)
            status, stderr = client.close()
        with open(keys_path(home), encoding="utf-8") as f:
            login = json.load(f)["hosts"][host_key(forgejo)]
    assert status == 0, stderr
    assert [json.loads(tool_text(a))["id"] for a in (first, second)] == [1, 1], stderr
    assert len(asked) == 1
    assert len(lines_with(UNAVAILABLE, stderr)) == 1, stderr
    assert len(lines_with(KEPT, stderr)) == 1, stderr
    assert "keys.json now holds the login that was kept in memory" in stderr
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")


def lock_opened_by(pid, lock_file, timeout=10):
    """Whether process `pid` has `lock_file` open within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == lock_file:
                    return True
        time.sleep(0.02)
    return False


def test_a_lock_file_on_a_read_only_file_system_is_still_taken(home):
    """Another process holds the lock, taken through a descriptor open for reading as the server's must be: the
    server waits for it before its token request, then refreshes, and keeps the login that keys.json cannot take."""
    with FakeForgejo() as forgejo, contextlib.ExitStack() as undo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, lambda req: (200, {}, TOKENS))
        before = read_only_store(home, forgejo, undo, lock_file=True)
        holder = os.open(lock_path(home), os.O_RDONLY)
        undo.callback(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        session = Stdio(isolated_env(home, forgejo_host=forgejo.url))
        try:
            session.start(call_message(1, "get_repo", OR))
            assert lock_opened_by(session.client.proc.pid, lock_path(home)), "the lock file was never opened"
            time.sleep(0.5)
            assert not asked, "the token request went out while another process held the lock"
            fcntl.flock(holder, fcntl.LOCK_UN)
            answer = session.answer(1)
            status, stderr = end_serving(session)
        finally:
            session.close()
        with open(keys_path(home), encoding="utf-8") as f:
            stored = f.read()
    assert status == 0, stderr
    assert json.loads(tool_text(answer))["id"] == 1
    assert len(asked) == 1
    assert lines_with(UNAVAILABLE, stderr) == [], stderr
    kept = lines_with(KEPT, stderr)
    assert len(kept) == 1 and READ_ONLY in kept[0], stderr
    assert stored == before


IN_CLOSE_NOWRITE = 0x10


class Reads:
    """Counts the reads of a file that end from now on (its closes without a write), where each ends after the last
    was counted; skips where inotify cannot watch it."""

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(path), IN_CLOSE_NOWRITE) < 0:
            pytest.skip("inotify cannot watch a file here: " + os.strerror(ctypes.get_errno()))
        self.count = 0

    def wait_for(self, count, timeout=10):
        """Whether `count` reads have ended within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while self.count < count and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.05)[0]:
                events = os.read(self.fd, 4096)
                at = 0
                while at < len(events):
                    _, mask, _, length = struct.unpack_from("iIII", events, at)
                    at += 16 + length
                    self.count += bool(mask & IN_CLOSE_NOWRITE)
        return self.count >= count

    def close(self):
        os.close(self.fd)


WAITERS = range(2, 7)  # calls that read the expired login while call 1's token request is under way
LATER = range(7, 10)   # calls made once that refresh has ended, while the folder stays


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_a_login_kept_while_a_folder_stands_for_keys_json_serves_the_waiting_calls_and_the_later_ones(tmp_path,
                                                                                                     transport):
    keys = keys_path(tmp_path)
    reached, go = threading.Event(), threading.Event()

    def answer(req):
        reached.set()
        go.wait(30)
        os.rename(keys, keys + ".aside")  # another writer puts a folder in its place
        os.mkdir(keys)
        return 200, {}, TOKENS

    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        asked = token_endpoint(forgejo, answer)
        expired_login(tmp_path, forgejo)
        session = open_session(transport, tmp_path, forgejo)
        try:
            session.start(call_message(1, "get_repo", OR))
            assert reached.wait(10), "no token request"
            reads = Reads(keys)
            try:
                for read, rid in enumerate(WAITERS, 1):  # one at a time, as inotify merges reads that end together
                    session.start(call_message(rid, "get_repo", OR))
                    assert reads.wait_for(read), f"call {rid} did not read keys.json"
            finally:
                go.set()
                reads.close()
            answers = {rid: session.answer(rid) for rid in [1, *WAITERS]}
            for rid in LATER:
                session.start(call_message(rid, "get_repo", OR))
                answers[rid] = session.answer(rid)
            os.rmdir(keys)
            os.rename(keys + ".aside", keys)
            session.start(call_message(10, "get_repo", OR))
            mended = session.answer(10)
            status, stderr = end_serving(session)
        finally:
            go.set()
            session.close()
        api = forgejo.api_requests()
    assert status == 0, stderr
    assert {rid: a.get("error") for rid, a in answers.items()} == dict.fromkeys(answers), stderr
    assert json.loads(tool_text(mended))["id"] == 1
    assert [r.json()["refresh_token"] for r in asked] == ["r1"]
    assert [r.header("Authorization") for r in api] == ["token fresh"] * (len(answers) + 1)
    kept = lines_with(KEPT, stderr)
    assert len(kept) == 1 and "Is a directory (os error 21)" in kept[0], stderr
    assert "keys.json cannot be read" not in stderr
    assert "keys.json now holds the login that was kept in memory" in stderr
    with open(keys, encoding="utf-8") as f:
        login = json.load(f)["hosts"][host_key(forgejo)]
    assert (login["token"], login["refresh_token"]) == ("fresh", "next")
