"""keys.json and client_ids are read only when they are regular files (links followed) of at most 4 MiB, and
nothing waits on them: a FIFO nobody writes, a link to /dev/zero, a socket, a folder or a larger file in their place
answers each call at once, on either transport, and the process still ends at once when serving ends. keys.json
fails the call with an error that names the file and what it is, and a warning says so without blaming the file's
rights; client_ids counts as none, as an unreadable one always has, and a warning names it. A keys.json.lock that
is a folder or a link to nowhere is named wherever that is said."""
import json
import os
import socket
import time

import pytest

from call_clients import Stdio, call_message, open_session
from fake_forgejo import FakeForgejo
from harness import keys_path, tool_text, write_keys
from machine import SLACK
from tool_calls import TOKEN, error_of, host_key

OR = {"owner": "o", "repo": "r"}
BOUND = 4 << 20  # bytes read of keys.json or client_ids at most, as docs/limits.md says
CALLS = (1, 2)  # sent together: the second waits for nothing the first holds either
RIGHTS = "chown it to that user"  # what the warning of a refused keys.json advises


def fifo(path):
    os.mkfifo(path, 0o600)  # nobody writes it: an open to read it would wait for a writer for ever
    return "not a regular file (a FIFO)"


def device(path):
    os.symlink("/dev/zero", path)  # read to its end, it would fill the memory
    return "not a regular file (a character device)"


def unix_socket(path):
    # Bound by its name in its folder: the whole path may be longer than a socket's address takes.
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(os.path.basename(path))
    finally:
        os.chdir(here)
    return "not a regular file (a socket)"


def folder(path):
    os.mkdir(path)
    return "not a regular file (a folder)"


def oversize(path):
    with open(path, "wb") as f:
        f.truncate(BOUND + 1)
    os.chmod(path, 0o600)
    return "larger than 4 MiB (4194304 bytes), the most that is read of it"


KINDS = [fifo, device, unix_socket, folder, oversize]


def client_ids_path(home):
    return os.path.join(str(home), ".config", "keltool", "client_ids")


def warnings_with(text, stderr):
    return [line for line in stderr.splitlines() if " WARN " in line and text in line]


def served(transport, home, forgejo):
    """Sends CALLS together and takes their answers, each timed from the sending; then ends serving (end of input
    over stdio, SIGINT over HTTP). Gives the answers, the time the slowest took, the time the end took, the exit
    status and standard error."""
    session = open_session(transport, home, forgejo)
    try:
        started = time.monotonic()
        for rid in CALLS:
            session.start(call_message(rid, "get_repo", OR))
        answers = [session.answer(rid, timeout=SLACK + 20) for rid in CALLS]
        took = time.monotonic() - started
        ending = time.monotonic()
        if isinstance(session, Stdio):
            status, stderr = session.client.close(timeout=SLACK + 20)
        else:
            status, stderr = session.server.signal(timeout=SLACK + 20)
        ended = time.monotonic() - ending
    finally:
        session.close()
    return answers, took, ended, status, stderr


@pytest.mark.parametrize("transport", ["stdio", "http"])
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_a_keys_json_that_is_no_regular_file_fails_each_call_at_once_naming_it(tmp_path, transport, kind):
    keys = keys_path(tmp_path)
    os.makedirs(os.path.dirname(keys))
    what = kind(keys)
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        answers, took, ended, status, stderr = served(transport, tmp_path, forgejo)
        assert forgejo.requests == []
    error = f"cannot read {keys}: {what}"
    assert [error_of(a) for a in answers] == [(-32603, error)] * len(CALLS), stderr
    assert took < SLACK, f"the calls took {took:.1f} s"
    assert (status, ended < SLACK) == (0, True), (ended, stderr)
    warned = warnings_with("keys.json cannot be read", stderr)
    assert len(warned) == 1, stderr
    assert f"file={json.dumps(keys)}" in warned[0] and f"error={json.dumps(error)}" in warned[0], warned[0]
    assert "a regular file" in warned[0] and RIGHTS not in warned[0], warned[0]


@pytest.mark.parametrize("transport", ["stdio", "http"])
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
def test_a_client_ids_that_is_no_regular_file_is_passed_over_at_once_with_a_warning(tmp_path, transport, kind):
    """An expired login needs its client id, from client_ids or the built-in table: client_ids counts as none, so
    the refresh fails at once with no token request, and the warning names the file and what it is."""
    ids = client_ids_path(tmp_path)
    os.makedirs(os.path.dirname(ids))
    what = kind(ids)
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        write_keys(tmp_path, {"hosts": {host_key(forgejo): {
            "type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})
        answers, took, ended, status, stderr = served(transport, tmp_path, forgejo)
        assert forgejo.requests == []
        no_client_id = f"Can't refresh token: no client info for {forgejo.url}/."
    assert [error_of(a) for a in answers] == [(-32603, no_client_id)] * len(CALLS), stderr
    assert took < SLACK, f"the calls took {took:.1f} s"
    assert (status, ended < SLACK) == (0, True), (ended, stderr)
    warned = warnings_with("client_ids cannot be read", stderr)
    assert len(warned) == 1, stderr
    error = f"cannot read {ids}: {what}"
    assert f"file={json.dumps(ids)}" in warned[0] and f"error={json.dumps(error)}" in warned[0], warned[0]


def test_a_keys_json_of_the_bound_is_read(tmp_path):
    """The bound leaves room for any real store: one of thousands of logins, padded to 4 MiB, serves its calls."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        hosts = {f"host-{n}.example": {"type": "Application", "name": "e2e", "token": "t" * 40} for n in range(5000)}
        hosts[host_key(forgejo)] = {"type": "Application", "name": "e2e", "token": TOKEN}
        text = json.dumps({"hosts": hosts})
        assert len(text) < BOUND
        write_keys(tmp_path, text + " " * (BOUND - len(text)))
        assert os.path.getsize(keys_path(tmp_path)) == BOUND
        answers, _, _, status, stderr = served("stdio", tmp_path, forgejo)
        assert [r.header("Authorization") for r in forgejo.api_requests()] == [f"token {TOKEN}"] * len(CALLS)
    assert status == 0, stderr
    assert [json.loads(tool_text(a))["id"] for a in answers] == [1] * len(CALLS)


def lock_folder(path):
    os.mkdir(path)
    return "Is a directory (os error 21)"


def lock_link_to_nowhere(path):
    os.symlink(os.path.join(os.path.dirname(path), "gone", "keys.json.lock"), path)  # no folder to make it in
    return "No such file or directory (os error 2)"


@pytest.mark.parametrize("kind", [lock_folder, lock_link_to_nowhere], ids=lambda k: k.__name__)
def test_a_lock_file_that_cannot_be_made_or_opened_is_named(tmp_path, kind):
    """What keeps keys.json.lock from being had is said with its name: in the call's error, or, where the refresh
    goes on without it, in the warning."""
    with FakeForgejo() as forgejo:
        forgejo.route("GET", "/api/v1/repos/o/r", body={"id": 1})
        forgejo.route("POST", "/login/oauth/access_token", body={
            "access_token": "fresh", "refresh_token": "next", "token_type": "bearer", "expires_in": 3600})
        keys = write_keys(tmp_path, {"hosts": {host_key(forgejo): {
            "type": "OAuth", "name": "e2e", "token": "old", "refresh_token": "r1",
            "expires_at": [2020, 1, 0, 0, 0, 0, 0, 0, 0]}}})
        ids = client_ids_path(tmp_path)
        os.makedirs(os.path.dirname(ids))
        with open(ids, "w") as f:
            f.write(f"{host_key(forgejo)} 00000000-0000-4000-8000-000000000000\n")
        lock = keys + ".lock"
        error = kind(lock)
        answers, took, _, status, stderr = served("stdio", tmp_path, forgejo)
    assert status == 0, stderr
    assert took < SLACK, f"the calls took {took:.1f} s"
    named = f"cannot make or open {lock}: {error}"
    for answer in answers:
        if "error" in answer:
            assert error_of(answer) == (-32603, named), stderr
        else:
            assert json.loads(tool_text(answer))["id"] == 1
            assert [line for line in warnings_with(json.dumps(lock), stderr) if error in line], stderr
