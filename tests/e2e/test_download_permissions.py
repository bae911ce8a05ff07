"""What the download writer keeps of the rights that writing in place protects: a target the server's user may not
write is refused before anything is fetched, a folder it may not make is reported as such, a download into the
temporary folder is its owner's only and never takes a name another user holds there, and a file written over
keeps its owner and group. The server runs as nobody (65534) where the tests run as root."""
import json
import os
import shutil
import stat
import tempfile

import pytest

from fake_forgejo import FakeForgejo
from harness import StdioClient, isolated_env, tool_text, write_keys
from tool_calls import ALL_TIERS, TOKEN, error_of, host_key

NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--")
ARCHIVE = "/api/v1/repos/o/r/archive/v1.zip"
BYTES = b"PK\x03\x04 new archive bytes"
DENIED = (-32603, "Permission denied (os error 13)")

needs_root = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root and setpriv to serve as another user")


@pytest.fixture
def top():
    """A folder every user may enter (pytest's own are private to root); removed afterwards."""
    folder = tempfile.mkdtemp(prefix="tarnwick-rights-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def owned_folder(path, uid, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


def owned_file(path, data, uid, mode):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


@pytest.fixture
def shared_tmp(top):
    """A temporary folder as /tmp is: anyone may add a name, only its owner may take it away."""
    return owned_folder(os.path.join(top, "tmp"), 0, 0o1777)


@pytest.fixture
def nobody(top, shared_tmp):
    """A session served as nobody, with a home of its own and `shared_tmp` as its temporary folder."""
    home = owned_folder(os.path.join(top, "home"), NOBODY)
    with FakeForgejo() as forgejo:
        forgejo.route("GET", ARCHIVE, body=BYTES, headers={"Content-Type": "application/zip"})
        env = isolated_env(home, forgejo_host=forgejo.url, extra={"TMPDIR": shared_tmp})
        write_keys(home, {"hosts": {host_key(forgejo): {"type": "Application", "name": "e2e", "token": TOKEN}}})
        for folder, _, files in os.walk(home):
            for name in [folder, *(os.path.join(folder, f) for f in files)]:
                os.chown(name, NOBODY, NOBODY)
        with StdioClient(env, args=("serve", *ALL_TIERS), prefix=AS_NOBODY) as client:
            yield forgejo, client
            client.close()


def archive(client, dest=None):
    args = {"owner": "o", "repo": "r", "archive": "v1.zip", **({} if dest is None else {"dest_path": dest})}
    return client.call_tool("get_release_archive", args)


def fetched(forgejo):
    return [r for r in forgejo.requests if r.path == ARCHIVE]


@needs_root
def test_a_target_nobody_may_write_is_refused_before_anything_is_fetched(top, nobody):
    forgejo, client = nobody
    own = owned_folder(os.path.join(top, "own"), NOBODY)
    target = owned_file(os.path.join(own, "v1.zip"), b"read-only", NOBODY, 0o444)
    assert error_of(archive(client, target)) == DENIED
    assert fetched(forgejo) == []
    with open(target, "rb") as f:
        assert f.read() == b"read-only"
    assert os.listdir(own) == ["v1.zip"]


@needs_root
def test_a_folder_nobody_may_make_is_reported_as_refused(top, nobody):
    _, client = nobody
    root_only = owned_folder(os.path.join(top, "root-only"), 0)
    assert error_of(archive(client, os.path.join(root_only, "a", "b", "v1.zip"))) == DENIED
    assert os.listdir(root_only) == []


@needs_root
def test_a_download_into_the_temporary_folder_is_its_owners_only(shared_tmp, nobody):
    _, client = nobody
    path = os.path.join(shared_tmp, "v1.zip")
    assert json.loads(tool_text(archive(client)))["path"] == path
    info = os.stat(path)
    assert (stat.S_IMODE(info.st_mode), info.st_uid) == (0o600, NOBODY)
    with open(path, "rb") as f:
        assert f.read() == BYTES


@needs_root
def test_a_name_another_user_holds_in_the_temporary_folder_is_not_taken(shared_tmp, nobody):
    forgejo, client = nobody
    path = owned_file(os.path.join(shared_tmp, "v1.zip"), b"root's own file", 0, 0o666)  # nobody could write it
    assert error_of(archive(client)) == (
        -32603, f"another user holds {path}; set `dest_path` to write the download elsewhere")
    assert fetched(forgejo) == []
    with open(path, "rb") as f:
        assert f.read() == b"root's own file"
    assert os.listdir(shared_tmp) == ["v1.zip"]


@needs_root
def test_a_file_written_over_as_root_keeps_its_owner_group_and_mode(top, tmp_path):
    owned = owned_folder(os.path.join(top, "theirs"), NOBODY)
    target = owned_file(os.path.join(owned, "v1.zip"), b"their file", NOBODY, 0o640)
    with FakeForgejo() as forgejo:
        forgejo.route("GET", ARCHIVE, body=BYTES)
        env = isolated_env(tmp_path, forgejo_host=forgejo.url)
        with StdioClient(env, args=("serve",)) as client:
            assert json.loads(tool_text(archive(client, target)))["bytes"] == len(BYTES)
            client.close()
    info = os.stat(target)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (NOBODY, NOBODY, 0o640)
    with open(target, "rb") as f:
        assert f.read() == BYTES
