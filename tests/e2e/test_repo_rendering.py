"""How the repository, contents, tag and wiki tools render what Forgejo sends: every declared field in
declared order, null for what is absent, URLs and date-times normalised, undeclared members dropped."""
import pytest

# other rendering tests take pretty and record from here
from tool_calls import answer, client, fixture, fixture_text, forgejo, pretty, record  # noqa: F401  (fixtures)

REPOSITORY = [
    "allow_fast_forward_only_merge", "allow_merge_commits", "allow_rebase", "allow_rebase_explicit",
    "allow_rebase_update", "allow_squash_merge", "archived", "archived_at", "avatar_url", "clone_url", "created_at",
    "default_allow_maintainer_edit", "default_branch", "default_delete_branch_after_merge", "default_merge_style",
    "default_update_style", "description", "empty", "external_tracker", "external_wiki", "fork", "forks_count",
    "full_name", "globally_editable_wiki", "has_actions", "has_issues", "has_packages", "has_projects",
    "has_pull_requests", "has_releases", "has_wiki", "has_wiki_contents", "html_url", "id",
    "ignore_whitespace_conflicts", "internal", "internal_tracker", "language", "languages_url", "link", "mirror",
    "mirror_interval", "mirror_updated", "name", "object_format_name", "open_issues_count", "open_pr_counter",
    "original_url", "owner", "parent", "permissions", "private", "release_counter", "repo_transfer", "size",
    "ssh_url", "stars_count", "template", "topics", "updated_at", "url", "watchers_count", "website", "wiki_branch",
    "wiki_clone_url", "wiki_ssh_url"]
USER = ["active", "avatar_url", "created", "description", "email", "followers_count", "following_count", "full_name",
        "html_url", "id", "is_admin", "language", "last_login", "location", "login", "login_name", "prohibit_login",
        "pronouns", "restricted", "source_id", "starred_repos_count", "visibility", "website"]


def test_repository_with_awkward_fields(forgejo, client):
    sent = fixture("repository_awkward.json")
    owner = record(USER, sent["owner"],
                   avatar_url="http://forge.example/avatars/7",   # scheme and host lowered, default port dropped
                   html_url=None,                                 # empty text reads as absent
                   created="2020-05-06T07:08:09Z",                # zero offset as Z, zero fraction dropped
                   last_login="2024-02-29T23:59:59.5-05:30")
    expected = record(REPOSITORY, sent,
                      avatar_url=None,
                      original_url=None,
                      html_url="https://forge.example/acme/widgets",
                      clone_url="https://forge.example/acme/widgets.git",
                      ssh_url="ssh://git@forge.example/acme/widgets.git",   # scp-like address rewritten
                      created_at="2021-01-02T03:04:05Z",
                      updated_at="2024-06-07T08:09:10.12+02:00",
                      owner=owner,
                      permissions={"admin": True, "pull": True, "push": True},
                      internal_tracker={"allow_only_contributors_to_track_time": True,
                                        "enable_issue_dependencies": False, "enable_time_tracker": True})
    assert expected["parent"] is None and expected["wiki_ssh_url"] == "git@forge.example:acme/widgets.wiki.git"
    text = answer(forgejo, client, "get_repo", {"owner": "acme", "repo": "widgets"}, "GET",
                  "/api/v1/repos/acme/widgets", fixture_text("repository_awkward.json").encode())
    assert text == pretty(expected)


def test_fork_renders_its_parent_whole_and_junk_ssh_url_as_null(forgejo, client):
    sent = fixture("fork_with_parent.json")
    parent = record(REPOSITORY, sent["parent"])
    expected = record(REPOSITORY, sent, ssh_url=None, parent=parent, created_at="2024-03-01T10:00:00.000000001Z")
    text = answer(forgejo, client, "fork_repo", {"owner": "acme", "repo": "widgets"}, "POST",
                  "/api/v1/repos/acme/widgets/forks", sent, status=202)
    assert text == pretty(expected)
    assert parent["ssh_url"] == "ssh://git@forge.example:2222/acme/widgets.git"


CONTENTS = ["_links", "content", "download_url", "encoding", "git_url", "html_url", "last_commit_sha",
            "last_commit_when", "name", "path", "sha", "size", "submodule_git_url", "target", "type", "url"]


def test_contents_entries(forgejo, client):
    readme, docs = fixture("contents_root.json")
    links = {k: readme["_links"][k] for k in ("git", "html", "self")}
    expected = [
        record(CONTENTS, readme, _links=links, last_commit_when="2024-05-06T07:08:09Z"),
        record(CONTENTS, docs, html_url=None, url="https://forge.example/api/v1/repos/acme/widgets/contents/docs"),
    ]
    text = answer(forgejo, client, "list_repo_contents", {"owner": "acme", "repo": "widgets"}, "GET",
                  "/api/v1/repos/acme/widgets/contents", fixture_text("contents_root.json").encode())
    assert text == pretty(expected)


TAG = ["archive_download_count", "commit", "id", "message", "name", "tarball_url", "zipball_url"]


def test_tags_as_list_and_single(forgejo, client):
    full, light = fixture("tags.json")
    expected_full = record(TAG, full, archive_download_count={"tar_gz": 0, "zip": 3},
                           commit={"created": "2024-01-01T00:00:00.5+01:00", "sha": "abc",
                                   "url": "https://forge.example/api/v1/repos/acme/widgets/git/commits/abc"})
    expected = [expected_full, record(TAG, light)]
    listed = answer(forgejo, client, "list_tags", {"owner": "acme", "repo": "widgets"}, "GET",
                    "/api/v1/repos/acme/widgets/tags", fixture_text("tags.json").encode())
    assert listed == pretty(expected)
    single = answer(forgejo, client, "create_tag", {"owner": "acme", "repo": "widgets", "tag_name": "v1.0"}, "POST",
                    "/api/v1/repos/acme/widgets/tags", full, status=201)
    assert single == pretty(expected_full)


COMMIT_USER = ["date", "email", "name"]


def test_wiki_pages_and_page(forgejo, client):
    home, started = fixture("wiki_pages.json")
    commit = home["last_commit"]
    expected_list = [
        {"html_url": home["html_url"],
         "last_commit": {"author": record(COMMIT_USER, commit["author"], date="2024-04-01T12:00:00Z"),
                         "commiter": record(COMMIT_USER, commit["commiter"], date="2024-04-01T12:00:00.25-07:00"),
                         "message": commit["message"], "sha": commit["sha"]},
         "sub_url": "Home", "title": "Home"},
        {"html_url": None, "last_commit": None, "sub_url": "Getting-Started", "title": "Getting Started"},
    ]
    listed = answer(forgejo, client, "list_wiki_pages", {"owner": "acme", "repo": "widgets"}, "GET",
                    "/api/v1/repos/acme/widgets/wiki/pages", fixture_text("wiki_pages.json").encode(),
                    headers={"X-Total-Count": "2"})
    assert listed == pretty(expected_list)

    page = fixture("wiki_page.json")
    expected_page = {"commit_count": 4, "content_base64": page["content_base64"], "footer": None,
                     "html_url": page["html_url"],
                     "last_commit": {"author": None, "commiter": None, "message": "m", "sha": "beef"},
                     "sidebar": "", "sub_url": "Getting-Started", "title": "Getting Started"}
    text = answer(forgejo, client, "get_wiki_page", {"owner": "acme", "repo": "widgets", "page": "Getting Started"},
                  "GET", "/api/v1/repos/acme/widgets/wiki/page/Getting%20Started", page)
    assert text == pretty(expected_page)


@pytest.mark.parametrize("body,text", [
    (b"\xef\xbb\xbfline 1\r\nline 2", "\ufeffline 1\r\nline 2"),   # byte-order mark, CRLF, no final newline
    (b"caf\xc3\xa9 \xf0\x9f\x8c\x8d\n", "caf\u00e9 \U0001F30D\n"),
    (b"", ""),
    (b"\xff\xfe\xfd", "[binary file: 3 bytes, not valid UTF-8 text]"),
    (b"plain text\x80 then more", "[binary file: 21 bytes, not valid UTF-8 text]"),
    (b"\xc0\xaf", "[binary file: 2 bytes, not valid UTF-8 text]"),          # overlong "/"
    (b"\xed\xa0\x80", "[binary file: 3 bytes, not valid UTF-8 text]"),      # a surrogate
    (b"cut \xe2\x82", "[binary file: 6 bytes, not valid UTF-8 text]"),      # sequence cut short
], ids=["bom-crlf", "multibyte", "empty", "invalid", "one-bad-byte", "overlong", "surrogate", "truncated"])
def test_raw_file_text_or_note(forgejo, client, body, text):
    out = answer(forgejo, client, "get_raw_file", {"owner": "o", "repo": "r", "filepath": "f.bin"}, "GET",
                 "/api/v1/repos/o/r/raw/f.bin", body)
    assert out == text
