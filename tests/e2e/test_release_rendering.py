"""How the release and package tools render what Forgejo sends: every declared field in declared order, null
for what is absent, URLs and date-times normalised, undeclared members dropped, bad values refused."""
import pytest

from harness import tool_text
from test_repo_rendering import USER, pretty, record
from tool_calls import client, error_of, fixture, forgejo  # noqa: F401  (fixtures)

RELEASE = ["archive_download_count", "assets", "author", "body", "created_at", "draft", "hide_archive_links",
           "html_url", "id", "name", "prerelease", "published_at", "tag_name", "tarball_url", "target_commitish",
           "upload_url", "url", "zipball_url"]
ATTACHMENT = ["browser_download_url", "created_at", "download_count", "id", "name", "size", "type", "uuid"]
PACKAGE = ["created_at", "creator", "html_url", "id", "name", "owner", "repository", "type", "version"]
PACKAGE_FILE = ["Size", "id", "md5", "name", "sha1", "sha256", "sha512"]
NOT_STRUCTURED = "the response from forgejo was not properly structured"
TAG_PATH = "/api/v1/repos/o/r/releases/tags/v1.0"


def test_release_with_its_attachments_and_author(forgejo, client):  # noqa: F811
    sent = fixture("release_awkward.json")
    first, second = sent["assets"]
    expected = record(RELEASE, sent,
                      archive_download_count={"tar_gz": 3, "zip": 0},
                      assets=[record(ATTACHMENT, first, browser_download_url="https://forge.example/attachments/u-1",
                                     created_at="2024-01-02T03:04:05Z"),
                              record(ATTACHMENT, second, browser_download_url=None)],
                      author=record(USER, sent["author"], avatar_url=None, created="2020-05-06T07:08:09Z"),
                      created_at="2024-01-02T03:04:05Z",
                      published_at="2024-01-02T05:04:05.12+02:00")
    forgejo.route("GET", TAG_PATH, body=sent)
    assert tool_text(client.call_tool("get_release_by_tag", {"owner": "o", "repo": "r", "tag": "v1.0"})) == \
        pretty(expected)


def test_package_and_its_files(forgejo, client):  # noqa: F811
    sent = fixture("package_awkward.json")
    expected = record(PACKAGE, sent,
                      created_at="2024-03-04T05:06:07Z",
                      creator=record(USER, sent["creator"]),
                      owner=record(USER, sent["owner"], avatar_url="http://forge.example/a/2"))
    forgejo.route("GET", "/api/v1/packages/acme/npm/%40scope%2Fpkg/1.0.0%2Bbuild", body=sent)
    forgejo.route("GET", "/api/v1/packages/acme/npm/pkg/1/files", body=fixture("package_files.json"))
    args = {"owner": "acme", "type": "npm", "name": "@scope/pkg", "version": "1.0.0+build"}
    assert tool_text(client.call_tool("get_package", args)) == pretty(expected)
    files = fixture("package_files.json")
    assert tool_text(client.call_tool("list_package_files", {**args, "name": "pkg", "version": "1"})) == \
        pretty([record(PACKAGE_FILE, f) for f in files])


# Values that do not fit their declared kind fail the whole answer.
BAD_RELEASES = [
    {"assets": [{"type": "inline"}]},
    {"assets": [{"browser_download_url": "not a url"}]},
    {"assets": {"id": 1}},
    {"published_at": "yesterday"},
    {"id": "7"},
    {"archive_download_count": []},
]


@pytest.mark.parametrize("body", BAD_RELEASES, ids=[next(iter(b)) + str(i) for i, b in enumerate(BAD_RELEASES)])
def test_release_values_of_the_wrong_kind_are_refused(forgejo, client, body):  # noqa: F811
    forgejo.route("GET", TAG_PATH, body=body)
    assert error_of(client.call_tool("get_release_by_tag", {"owner": "o", "repo": "r", "tag": "v1.0"})) == (
        -32603, NOT_STRUCTURED)
