"""The release and package tools end to end: what goes on the wire, what comes back, what reaches the disk."""
import json
import os

import pytest

from harness import tool_text
from tool_calls import (NOT_STRUCTURED, TOKEN, ack, call, client, compact, error_of, failed_request_test,  # noqa: F401
                        forgejo, refusal_test, tier_test, wire_test)

OR = {"owner": "o", "repo": "r"}
RELEASE = {"id": 7, "tag_name": "v1", "name": "One"}
ATTACHMENT = {"id": 12, "name": "a.bin", "uuid": "u-1"}
PACKAGE = {"id": 3, "name": "n", "type": "npm", "version": "1.0"}
RELEASE_OPTION = ["body", "draft", "hide_archive_links", "name", "prerelease", "tag_name", "target_commitish"]
COUNT = {"X-Total-Count": "1"}
TYPES = ("alpine|cargo|chef|composer|conan|conda|container|cran|debian|generic|go|helm|maven|npm|nuget|pub|pypi|"
         "rpm|rubygems|swift|vagrant")


def temp_dir(home):
    return os.path.join(str(home), "tmp")


# (tool, arguments, answer, the request: method, raw path, query, compact body or None, expected text or None)
WIRE = [
    ("list_releases", OR, (200, [RELEASE], None), ("GET", "/api/v1/repos/o/r/releases", "", None), None),
    ("list_releases", {**OR, "draft": False, "pre_release": True}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/releases", "draft=false&pre-release=true", None), "[]"),
    ("list_releases", {**OR, "q": "", "draft": None, "pre-release": True}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/releases", "q=", None), "[]"),
    ("list_releases", {**OR, "q": "a b&c", "pre_release": False, "draft": True}, (200, [], None),
     ("GET", "/api/v1/repos/o/r/releases", "draft=true&pre-release=false&q=a+b%26c", None), "[]"),
    ("get_release_by_tag", {**OR, "tag": "release/1.0"}, (200, RELEASE, None),
     ("GET", "/api/v1/repos/o/r/releases/tags/release%2F1.0", "", None), None),
    ("create_release", {**OR, "tag_name": "v1"}, (201, RELEASE, None),
     ("POST", "/api/v1/repos/o/r/releases", "", compact(RELEASE_OPTION, tag_name="v1")), None),
    ("create_release", {**OR, "tag_name": "v2", "target_commitish": "main", "name": "", "body": "notes",
                        "draft": False, "prerelease": True, "hide_archive_links": None}, (201, RELEASE, None),
     ("POST", "/api/v1/repos/o/r/releases", "",
      compact(RELEASE_OPTION, tag_name="v2", target_commitish="main", name="", body="notes", draft=False,
              prerelease=True)), None),
    ("edit_release", {**OR, "id": 7}, (200, RELEASE, None),
     ("PATCH", "/api/v1/repos/o/r/releases/7", "", compact(RELEASE_OPTION)), None),
    ("edit_release", {**OR, "id": -2, "tag_name": "", "draft": False, "hide_archive_links": True},
     (200, RELEASE, None),
     ("PATCH", "/api/v1/repos/o/r/releases/-2", "", compact(RELEASE_OPTION, tag_name="", draft=False,
                                                              hide_archive_links=True)), None),
    ("delete_release", {**OR, "id": 7}, (204, None, None), ("DELETE", "/api/v1/repos/o/r/releases/7", "", None),
     '{\n  "deleted": true,\n  "id": 7\n}'),
    ("delete_release", {**OR, "id": -1}, (204, None, None), ("DELETE", "/api/v1/repos/o/r/releases/-1", "", None),
     ack(deleted=True, id=-1)),
    ("delete_release_by_tag", {**OR, "tag": "release/1.0"}, (204, None, None),
     ("DELETE", "/api/v1/repos/o/r/releases/tags/release%2F1.0", "", None),
     '{\n  "deleted": true,\n  "tag": "release/1.0"\n}'),
    ("delete_release_attachment", {**OR, "release_id": 7, "asset_id": 12}, (204, None, None),
     ("DELETE", "/api/v1/repos/o/r/releases/7/assets/12", "", None),
     '{\n  "asset_id": 12,\n  "deleted": true,\n  "release_id": 7\n}'),
    ("list_packages", {"owner": "o"}, (200, [PACKAGE], COUNT), ("GET", "/api/v1/packages/o", "", None), None),
    ("list_packages", {"owner": "o", "type": "NuGet", "q": ""}, (200, [], {"X-Total-Count": "0"}),
     ("GET", "/api/v1/packages/o", "type=nuget&q=", None), "[]"),
    ("list_packages", {"owner": "acme corp", "q": "x y", "type": "NPM"}, (200, [], {"X-Total-Count": "0"}),
     ("GET", "/api/v1/packages/acme%20corp", "type=npm&q=x+y", None), "[]"),
    ("get_package", {"owner": "o", "type": "NuGet", "name": "@scope/pkg", "version": "1.0+b"}, (200, PACKAGE, None),
     ("GET", "/api/v1/packages/o/NuGet/%40scope%2Fpkg/1.0%2Bb", "", None), None),
    ("list_package_files", {"owner": "o", "type": "npm", "name": "n", "version": "1.0"}, (200, [], None),
     ("GET", "/api/v1/packages/o/npm/n/1.0/files", "", None), "[]"),
    ("delete_package", {"owner": "o", "type": "NuGet", "name": "n", "version": "1.0"}, (204, None, None),
     ("DELETE", "/api/v1/packages/o/NuGet/n/1.0", "", None),
     '{\n  "deleted": true,\n  "name": "n",\n  "type": "NuGet",\n  "version": "1.0"\n}'),
]


test_request_on_the_wire = wire_test(WIRE)


def test_find_release_reads_every_page_then_takes_the_first_exact_name(forgejo, client):  # noqa: F811
    pages = {"": [{"id": 1, "name": "one "}, {"id": 2}], "page=2": [{"id": 3, "name": "One"}, {"id": 4, "name": ""}],
             "page=3": [{"id": 5, "name": "one"}, {"id": 6, "name": "one"}]}
    forgejo.route("GET", "/api/v1/repos/o/many/releases",
                  answer=lambda req: (200, {"X-Total-Count": "6"}, pages[req.query]))
    cases = [("one", 5), ("", 4), ("One", 3), ("one ", 1)]
    for name, expected in cases:
        forgejo.clear()
        out = json.loads(tool_text(client.call_tool("find_release", {"owner": "o", "repo": "many", "name": name})))
        assert out["id"] == expected, name
        assert [r.query for r in forgejo.requests] == ["", "page=2", "page=3"], name
    for name in ("ONE", " one", "missing"):
        assert error_of(client.call_tool("find_release", {"owner": "o", "repo": "many", "name": name})) == (
            -32603, "could not find release " + name)


def test_find_release_fails_whole_on_a_failed_page_and_on_an_empty_repository(forgejo, client):  # noqa: F811
    def broken(req):
        if req.query:
            return 500, {}, {"message": "page two broke"}
        return 200, {"X-Total-Count": "4"}, [{"id": 1, "name": "first"}]

    forgejo.route("GET", "/api/v1/repos/o/broken/releases", answer=broken)
    forgejo.route("GET", "/api/v1/repos/o/empty/releases", body=[], headers={"X-Total-Count": "0"})
    forgejo.route("GET", "/api/v1/repos/o/nocount/releases", body=[{"id": 1, "name": "first"}])
    assert error_of(client.call_tool("find_release", {"owner": "o", "repo": "broken", "name": "first"})) == (
        -32603, "unexpected status code 500 Internal Server Error")
    assert error_of(client.call_tool("find_release", {"owner": "o", "repo": "nocount", "name": "first"})) == (
        -32603, NOT_STRUCTURED)
    forgejo.clear()
    assert error_of(client.call_tool("find_release", {"owner": "o", "repo": "empty", "name": "x"})) == (
        -32603, "could not find release x")
    assert len(forgejo.requests) == 1


def test_list_packages_reads_every_page(forgejo, client):  # noqa: F811
    pages = {"type=generic": [{"id": 1}, {"id": 2}], "type=generic&page=2": [{"id": 3}]}
    forgejo.route("GET", "/api/v1/packages/p", answer=lambda req: (200, {"X-Total-Count": "3"}, pages[req.query]))
    forgejo.clear()
    out = json.loads(tool_text(client.call_tool("list_packages", {"owner": "p", "type": "Generic"})))
    assert [p["id"] for p in out] == [1, 2, 3]
    assert [r.query for r in forgejo.requests] == ["type=generic", "type=generic&page=2"]


# (tool, arguments, method, raw path, status, body, expected message)
FAILURES = [
    ("list_releases", OR, "GET", "/api/v1/repos/o/r/releases", 404, {"message": "no repo"}, "not found: no repo"),
    ("list_releases", OR, "GET", "/api/v1/repos/o/r/releases", 200, {"id": 1}, NOT_STRUCTURED),
    ("get_release_by_tag", {**OR, "tag": "v"}, "GET", "/api/v1/repos/o/r/releases/tags/v", 404, {}, "not found"),
    ("create_release", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/releases", 409, {"message": "exists"},
     "api error: exists"),
    ("create_release", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/releases", 422, {"message": "bad"},
     "validation failed: bad"),
    ("create_release", {**OR, "tag_name": "v"}, "POST", "/api/v1/repos/o/r/releases", 200, RELEASE,
     "unexpected status code 200 OK"),
    ("edit_release", {**OR, "id": 1}, "PATCH", "/api/v1/repos/o/r/releases/1", 404, {"message": "gone"},
     "not found: gone"),
    ("delete_release", {**OR, "id": 1}, "DELETE", "/api/v1/repos/o/r/releases/1", 200, {},
     "unexpected status code 200 OK"),
    ("delete_release_by_tag", {**OR, "tag": "v"}, "DELETE", "/api/v1/repos/o/r/releases/tags/v", 422,
     {"message": "in use"}, "validation failed: in use"),
    ("delete_release_attachment", {**OR, "release_id": 1, "asset_id": 2}, "DELETE",
     "/api/v1/repos/o/r/releases/1/assets/2", 404, {}, "not found"),
    ("list_packages", {"owner": "o"}, "GET", "/api/v1/packages/o", 200, [PACKAGE], NOT_STRUCTURED),
    ("list_packages", {"owner": "o"}, "GET", "/api/v1/packages/o", 404, {"message": "no owner"},
     "not found: no owner"),
    ("get_package", {"owner": "o", "type": "NuGet", "name": "n", "version": "1"}, "GET",
     "/api/v1/packages/o/NuGet/n/1", 404, {"message": "package does not exist"}, "not found: package does not exist"),
    ("list_package_files", {"owner": "o", "type": "npm", "name": "n", "version": "1"}, "GET",
     "/api/v1/packages/o/npm/n/1/files", 200, {"name": "not a list"}, NOT_STRUCTURED),
    ("delete_package", {"owner": "o", "type": "npm", "name": "n", "version": "1"}, "DELETE",
     "/api/v1/packages/o/npm/n/1", 403, {}, "unexpected status code 403 Forbidden"),
]


test_failed_request_texts = failed_request_test(FAILURES)


REFUSALS = [
    ("list_packages", {"owner": "o", "type": ""}, -32600, "unknown package type ``; expected one of " + TYPES),
    ("list_packages", {"owner": "o", "type": " npm"}, -32600, "unknown package type ` npm`; expected one of " + TYPES),
    ("list_packages", {"owner": "o", "type": "Crates"}, -32600,
     "unknown package type `Crates`; expected one of " + TYPES),
    ("create_release_attachment", {**OR, "id": 1, "file_path": "/no/such/file.bin"}, -32600,
     "cannot read /no/such/file.bin: No such file or directory (os error 2)"),
    ("create_release_attachment", {**OR, "id": 1, "file_path": "."}, -32600,
     "cannot read .: Is a directory (os error 21)"),
    ("get_release_archive", {**OR, "archive": ".."}, -32600,
     'invalid `archive`: ".." cannot be used as a path segment'),
    ("edit_release", {**OR, "id": "7"}, -32602, 'failed to deserialize parameters: invalid type: string "7", '
                                                "expected i64"),
    ("edit_release", {**OR, "id": 1.5}, -32602,
     "failed to deserialize parameters: invalid type: floating point `1.5`, expected i64"),
    ("create_release", OR, -32602, "failed to deserialize parameters: missing field `tag_name`"),
    ("download_release_attachment", {**OR, "release_id": 1}, -32602,
     "failed to deserialize parameters: missing field `asset_id`"),
    ("get_package", {"owner": "o", "type": "npm", "name": "n"}, -32602,
     "failed to deserialize parameters: missing field `version`"),
]


test_refusals_send_nothing = refusal_test(REFUSALS)


EDIT_TOOLS = [("create_release", {**OR, "tag_name": "v"}), ("edit_release", {**OR, "id": 1}),
              ("create_release_attachment", {**OR, "id": 1, "file_path": "/no/such/file"})]
DELETE_TOOLS = [("delete_release", {**OR, "id": 1}), ("delete_release_by_tag", {**OR, "tag": "v"}),
                ("delete_release_attachment", {**OR, "release_id": 1, "asset_id": 2}),
                ("delete_package", {"owner": "o", "type": "npm", "name": "n", "version": "1"})]

test_tier_refusal_reads_no_credentials_and_sends_nothing = tier_test(EDIT_TOOLS, DELETE_TOOLS)


def multipart_part(req):
    """(field name, file name, content) of the one part of a multipart body, checking its exact framing."""
    content_type = req.header("Content-Type")
    assert content_type.startswith("multipart/form-data; boundary=")
    boundary = content_type.split("boundary=", 1)[1].encode()
    head = b"--" + boundary + b'\r\nContent-Disposition: form-data; name="attachment"; filename="file"\r\n\r\n'
    tail = b"\r\n--" + boundary + b"--\r\n"
    assert req.body.startswith(head) and req.body.endswith(tail), req.body[:200]
    return req.body[len(head):len(req.body) - len(tail)]


def test_upload_sends_the_real_file_as_one_part_under_the_chosen_name(forgejo, client, tmp_path):  # noqa: F811
    content = bytes(range(256)) * 40 + b"\r\n--not-a-boundary--\r\n"
    (tmp_path / "build-1.2.tar.gz").write_bytes(content)
    (tmp_path / "empty.txt").write_bytes(b"")
    base = str(tmp_path)
    cases = [
        ({"file_path": base + "/build-1.2.tar.gz"}, "name=build-1.2.tar.gz", content),
        ({"file_path": base + "/build-1.2.tar.gz", "name": ""}, "name=", content),
        ({"file_path": base + "/build-1.2.tar.gz", "name": "x y/z"}, "name=x+y%2Fz", content),
        ({"file_path": base + "/empty.txt", "name": None}, "name=empty.txt", b""),
        ({"file_path": base + "/./empty.txt/."}, None, None),
    ]
    forgejo.route("POST", "/api/v1/repos/o/r/releases/7/assets", status=201, body=ATTACHMENT)
    for extra, query, data in cases:
        forgejo.clear()
        response = client.call_tool("create_release_attachment", {**OR, "id": 7, **extra})
        if query is None:
            assert error_of(response) == (-32600, f"cannot read {extra['file_path']}: Not a directory (os error 20)")
            assert forgejo.requests == []
            continue
        assert json.loads(tool_text(response))["uuid"] == "u-1"
        [req] = forgejo.requests
        assert (req.method, req.path, req.query) == ("POST", "/api/v1/repos/o/r/releases/7/assets", query)
        assert req.header("Authorization") == "token " + TOKEN
        assert multipart_part(req) == data


UPLOAD_FAILURES = [
    (413, {}, "status code 413 Payload Too Large"),
    (400, {"message": "bad file"}, "api error: bad file"),
    (404, {"message": "no release"}, "not found: no release"),
]


@pytest.mark.parametrize("status,body,message", UPLOAD_FAILURES)
def test_upload_failures(forgejo, client, tmp_path, status, body, message):  # noqa: F811
    path = tmp_path / "f.bin"
    path.write_bytes(b"x")
    response, sent = call(forgejo, client, "create_release_attachment", {**OR, "id": 3, "file_path": str(path)},
                          "POST", "/api/v1/repos/o/r/releases/3/assets", status, body)
    assert error_of(response) == (-32603, message)
    assert len(sent) == 1
