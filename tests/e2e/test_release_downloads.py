"""Source archives and release attachments written to local files: where they land, what the answer says,
that a failed or cut transfer leaves no file, and that a large body never sits in the server's memory."""
import hashlib
import json
import os

import pytest

from fake_forgejo import FakeForgejo, Stream
from harness import peak_kib, sanitized, tool_text, write_keys
from tool_calls import TOKEN, client, error_of, forgejo, serve  # noqa: F401

OR = {"owner": "o", "repo": "r"}
BYTES = b"PK\x03\x04\x00\xffarchive bytes\r\n"
CUT = "request or response body error for url ("


@pytest.fixture
def temp(home):
    """The server's temporary folder, emptied after each test."""
    folder = os.path.join(str(home), "tmp")
    yield folder
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def archive_route(forgejo, name, status=200, body=BYTES):  # noqa: F811
    forgejo.route("GET", f"/api/v1/repos/o/r/archive/{name}", status=status, body=body)


def attachment_route(forgejo, release, asset, uuid, status=200, body=BYTES, segment=None):  # noqa: F811
    forgejo.route("GET", f"/api/v1/repos/o/r/releases/{release}/assets/{asset}",
                  body={"id": asset, "name": "shown-name.bin", "uuid": uuid})
    forgejo.route("GET", f"/attachments/{segment or uuid}", status=status, body=body)


# (arguments of get_release_archive, raw archive segment, file name in the temporary folder)
ARCHIVES = [
    ({"archive": "v1.0.0.zip"}, "v1.0.0.zip", "v1.0.0.zip"),
    ({"archive": "sub/v1.tar.gz"}, "sub%2Fv1.tar.gz", "v1.tar.gz"),
    ({"archive": "../../escape.zip"}, "..%2F..%2Fescape.zip", "escape.zip"),
    ({"archive": ""}, "", "o-r-archive"),
    ({"archive": "x/.."}, "x%2F..", "o-r-archive"),
    ({"archive": "v1.zip/."}, "v1.zip%2F.", "v1.zip"),
]


@pytest.mark.parametrize("args,segment,name", ARCHIVES, ids=[a["archive"] or "empty" for a, _, _ in ARCHIVES])
def test_archive_lands_in_the_temporary_folder_under_its_fallback_name(
        forgejo, client, temp, args, segment, name):  # noqa: F811
    archive_route(forgejo, segment)
    forgejo.clear()
    out = tool_text(client.call_tool("get_release_archive", {**OR, **args}))
    path = os.path.join(temp, name)
    assert out == json.dumps({"bytes": len(BYTES), "filename": name, "path": path}, indent=2)
    assert read(path) == BYTES
    assert os.listdir(temp) == [name]
    [req] = forgejo.requests
    assert (req.method, req.path, req.query) == ("GET", f"/api/v1/repos/o/r/archive/{segment}", "")
    assert req.header("Authorization") == "token " + TOKEN


def test_attachment_download_address_name_and_token(forgejo, client, temp):  # noqa: F811
    cases = [(12, 34, "u-1", "u-1", "release-12-asset-34"),
             (-1, 0, "a/b c", "a%2Fb%20c", "release--1-asset-0")]
    for release, asset, uuid, segment, name in cases:
        attachment_route(forgejo, release, asset, uuid, segment=segment)
        forgejo.clear()
        out = json.loads(tool_text(client.call_tool(
            "download_release_attachment", {**OR, "release_id": release, "asset_id": asset})))
        assert out == {"bytes": len(BYTES), "filename": name, "path": os.path.join(temp, name)}
        assert read(out["path"]) == BYTES
        record, download = forgejo.requests
        assert record.path == f"/api/v1/repos/o/r/releases/{release}/assets/{asset}"
        assert (download.method, download.path, download.query, download.body) == (
            "GET", f"/attachments/{segment}", "", b"")
        assert download.header("Authorization") == "token " + TOKEN
        assert download.header("User-Agent", "").startswith("kel-client/0.8.1 (")


@pytest.mark.parametrize("tool", ["get_release_archive", "download_release_attachment"])
def test_dest_path_creates_folders_overwrites_and_is_repeated(forgejo, client, tmp_path, tool):  # noqa: F811
    archive_route(forgejo, "v1.zip")
    attachment_route(forgejo, 1, 2, "u-2")
    args = {**OR, "archive": "v1.zip"} if tool == "get_release_archive" else {**OR, "release_id": 1, "asset_id": 2}
    fresh = str(tmp_path / "new" / "deeper" / "file.bin")
    existing = tmp_path / "existing.bin"
    existing.write_bytes(b"an older and much longer file " * 100)
    os.chmod(existing, 0o640)
    relative_link = tmp_path / "link.bin"
    os.symlink("existing.bin", relative_link)
    for dest in (fresh, str(existing), str(relative_link)):
        out = json.loads(tool_text(client.call_tool(tool, {**args, "dest_path": dest})))
        assert out == {"bytes": len(BYTES), "filename": os.path.basename(dest), "path": dest}
        assert read(dest) == BYTES
    assert os.stat(existing).st_mode & 0o777 == 0o640
    assert os.path.islink(relative_link)  # written through, as the caller asked
    assert sorted(os.listdir(tmp_path)) == ["existing.bin", "link.bin", "new"]


def test_a_link_planted_in_the_temporary_folder_is_replaced_not_followed(forgejo, client, temp, tmp_path):  # noqa: F811
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep me")
    os.symlink(victim, os.path.join(temp, "v1.zip"))
    archive_route(forgejo, "v1.zip")
    tool_text(client.call_tool("get_release_archive", {**OR, "archive": "v1.zip"}))
    assert victim.read_bytes() == b"keep me"
    assert not os.path.islink(os.path.join(temp, "v1.zip"))
    assert read(os.path.join(temp, "v1.zip")) == BYTES


# Failed downloads: (tool, arguments, routes to set, expected message or its start); nothing is written.
def failures():
    cut = Stream(size=3_000_000, cut_at=1_000_000)
    return [
        ("get_release_archive", {"archive": "gone.zip"},
         lambda f: archive_route(f, "gone.zip", 404, {"message": "archive not found"}), "not found: archive not found"),
        ("get_release_archive", {"archive": "v.rar"}, lambda f: archive_route(f, "v.rar", 400, {"message": "x"}),
         "unexpected status code 400 Bad Request"),
        ("get_release_archive", {"archive": "cut.zip"}, lambda f: archive_route(f, "cut.zip", body=cut), CUT),
        ("download_release_attachment", {"release_id": 5, "asset_id": 6},
         lambda f: attachment_route(f, 5, 6, "missing", 404, b"<html>error page</html>"),
         "release attachment download answered 404 Not Found from http://127.0.0.1:"),
        ("download_release_attachment", {"release_id": 5, "asset_id": 7},
         lambda f: attachment_route(f, 5, 7, "broken", 500, b"oops"),
         "release attachment download answered 500 Internal Server Error from http://127.0.0.1:"),
        ("download_release_attachment", {"release_id": 5, "asset_id": 8},
         lambda f: attachment_route(f, 5, 8, "cut", body=cut), CUT),
        ("download_release_attachment", {"release_id": 5, "asset_id": 9},
         lambda f: f.route("GET", "/api/v1/repos/o/r/releases/5/assets/9", body={"id": 9, "name": "n"}),
         "the release attachment record has no uuid to download it by"),
        ("download_release_attachment", {"release_id": 5, "asset_id": 10},
         lambda f: f.route("GET", "/api/v1/repos/o/r/releases/5/assets/10", body={"id": 10, "uuid": ".."}),
         "the release attachment has no usable uuid: `..`"),
        ("download_release_attachment", {"release_id": 5, "asset_id": 11},
         lambda f: f.route("GET", "/api/v1/repos/o/r/releases/5/assets/11", status=404, body={"message": "no asset"}),
         "not found: no asset"),
    ]


@pytest.mark.parametrize("case", range(len(failures())))
def test_a_failed_download_leaves_no_file_and_the_old_one_as_it_was(
        forgejo, client, temp, tmp_path, case):  # noqa: F811
    tool, args, routes, message = failures()[case]
    routes(forgejo)
    existing = tmp_path / "existing.bin"
    existing.write_bytes(b"old")
    for dest in (None, str(existing), str(tmp_path / "new" / "file.bin")):
        extra = {} if dest is None else {"dest_path": dest}
        code, text = error_of(client.call_tool(tool, {**OR, **args, **extra}))
        assert code == -32603 and text.startswith(message), text
    assert existing.read_bytes() == b"old"
    assert os.listdir(temp) == []
    assert sorted(os.listdir(tmp_path)) in (["existing.bin"], ["existing.bin", "new"])
    assert not os.path.exists(tmp_path / "new") or os.listdir(tmp_path / "new") == []


def test_dest_path_naming_a_folder_fails_with_the_system_text(forgejo, client, tmp_path):  # noqa: F811
    archive_route(forgejo, "v1.zip")
    assert error_of(client.call_tool("get_release_archive", {**OR, "archive": "v1.zip", "dest_path": str(tmp_path)})) == (
        -32603, "Is a directory (os error 21)")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("sub_path", ["/sub", "/sub/"])
def test_attachment_below_a_sub_path_and_the_token_kept_from_other_origins(tmp_path, sub_path):
    with FakeForgejo() as fake, FakeForgejo() as other:
        fake.route("GET", "/sub/api/v1/repos/o/r/releases/1/assets/2", body={"id": 2, "uuid": "u"})
        fake.route("GET", "/sub/attachments/u", status=302, headers={"Location": other.url + "/elsewhere"})
        other.route("GET", "/elsewhere", body=b"from the other origin")
        keys = {"hosts": {f"127.0.0.1:{fake.port}/sub": {"type": "Application", "name": "e2e", "token": TOKEN}}}
        with serve(tmp_path, fake, keys=False, extra_env={"FORGEJO_HOST": fake.url + sub_path}) as c:
            write_keys(tmp_path, keys)
            out = json.loads(tool_text(c.call_tool("download_release_attachment", {**OR, "release_id": 1, "asset_id": 2})))
            c.close()
        assert [r.path for r in fake.requests] == ["/sub/api/v1/repos/o/r/releases/1/assets/2", "/sub/attachments/u"]
        assert [r.header("Authorization") for r in fake.requests] == ["token " + TOKEN] * 2
        [moved] = other.requests
        assert moved.header("Authorization") is None
    assert read(out["path"]) == b"from the other origin"


def test_a_200_mb_archive_streams_to_disk_in_little_memory(tmp_path):
    size = 200 * 1024 * 1024
    body = Stream(size=size)
    dest = tmp_path / "big.tar.gz"
    with FakeForgejo() as fake:
        fake.route("GET", "/api/v1/repos/o/r/archive/big.tar.gz", body=body)
        with serve(tmp_path, fake) as c:
            out = json.loads(tool_text(c.call_tool("get_release_archive",
                                                   {**OR, "archive": "big.tar.gz", "dest_path": str(dest)},
                                                   timeout=300)))
            peak = peak_kib(c.proc.pid)
            under_sanitizer = sanitized(c.proc.pid)
            c.close()
    assert out["bytes"] == size
    expected, written = hashlib.sha256(), hashlib.sha256()
    for piece in body.pieces():
        expected.update(piece)
    try:
        with open(dest, "rb") as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                written.update(piece)
    finally:
        os.remove(dest)  # pytest keeps the folders of recent runs
    assert written.digest() == expected.digest()
    if not under_sanitizer:
        assert peak < 50 * 1024, f"peak resident memory {peak} KiB"
