// A repository's releases: reading, writing, their attachments, and source archives written to local files.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "server/tools/areas.hpp"
#include "support/core/utf8.hpp"
#include "support/url/url.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// pre_release is sent as "pre-release" through the rename in list_releases. Both flags are
// three-way: unset sends no filter.
struct ListReleasesParams {
    std::string owner, repo;
    std::optional<bool> draft, pre_release;
    std::optional<std::string> q;
    static constexpr auto fields = record("ListReleasesParams",
        repo_scope<ListReleasesParams>(),
        field("draft", &ListReleasesParams::draft,
              "`true` to only include drafts, `false` to exclude them; unset includes both."),
        field("pre_release", &ListReleasesParams::pre_release,
              "`true` to only include pre-releases, `false` to exclude them; unset includes both."),
        field("q", &ListReleasesParams::q, "Search string to filter releases by."));
};

// Shared by get_release_by_tag and delete_release_by_tag.
struct ReleaseTagParams {
    std::string owner, repo, tag;
    static constexpr auto fields = record("ReleaseTagParams",
        repo_scope<ReleaseTagParams>(),
        field("tag", &ReleaseTagParams::tag, "Tag name the release is published under."));
};

// The name is never sent to the server; it is only compared locally in find_release.
struct FindReleaseParams {
    std::string owner, repo, name;
    static constexpr auto fields = record("FindReleaseParams",
        repo_scope<FindReleaseParams>(),
        field("name", &FindReleaseParams::name, "Release display name to search for across all pages."));
};

// dest_path stays local, while archive is sent and also names the temporary file through
// archive_file_name.
struct GetReleaseArchiveParams {
    std::string owner, repo, archive;
    std::optional<std::string> dest_path;
    static constexpr auto fields = record("GetReleaseArchiveParams",
        repo_scope<GetReleaseArchiveParams>(),
        field("archive", &GetReleaseArchiveParams::archive, "Archive name, e.g. `v1.0.0.zip` or `v1.0.0.tar.gz`."),
        field("dest_path", &GetReleaseArchiveParams::dest_path,
              "Absolute path to write the archive to; unset writes to a temp file named\nafter `archive`."));
};

// The two ids are sent as "id" and "attachment_id"; dest_path stays local.
struct DownloadReleaseAttachmentParams {
    std::string owner, repo;
    std::int64_t release_id = 0, asset_id = 0;
    std::optional<std::string> dest_path;
    static constexpr auto fields = record("DownloadReleaseAttachmentParams",
        repo_scope<DownloadReleaseAttachmentParams>(),
        field("release_id", &DownloadReleaseAttachmentParams::release_id, "Release id the attachment belongs to."),
        field("asset_id", &DownloadReleaseAttachmentParams::asset_id, "Attachment (asset) id to download."),
        field("dest_path", &DownloadReleaseAttachmentParams::dest_path,
              "Absolute path to write the attachment to; unset writes to a temp file."));
};

struct CreateReleaseParams {
    std::string owner, repo, tag_name;
    std::optional<std::string> target_commitish, name, body;
    std::optional<bool> draft, prerelease, hide_archive_links;
    static constexpr auto fields = record("CreateReleaseParams",
        repo_scope<CreateReleaseParams>(),
        field("tag_name", &CreateReleaseParams::tag_name,
              "Tag name to create the release from (created if it does not exist)."),
        field("target_commitish", &CreateReleaseParams::target_commitish,
              "Commit-ish the tag points at when newly created; unset uses the default branch."),
        field("name", &CreateReleaseParams::name, "Release display name; unset uses the tag name."),
        field("body", &CreateReleaseParams::body, "Release notes body (markdown)."),
        field("draft", &CreateReleaseParams::draft, "`true` creates the release as a draft."),
        field("prerelease", &CreateReleaseParams::prerelease, "`true` marks the release as a pre-release."),
        field("hide_archive_links", &CreateReleaseParams::hide_archive_links,
              "`true` hides the auto-generated source archive links."));
};

struct EditReleaseParams {
    std::string owner, repo;
    std::int64_t id = 0;
    std::optional<std::string> tag_name, target_commitish, name, body;
    std::optional<bool> draft, prerelease, hide_archive_links;
    static constexpr auto fields = record("EditReleaseParams",
        repo_scope<EditReleaseParams>(),
        field("id", &EditReleaseParams::id, "Release id to edit."),
        field("tag_name", &EditReleaseParams::tag_name, "New tag name; unset leaves it unchanged."),
        field("target_commitish", &EditReleaseParams::target_commitish,
              "New target commit-ish; unset leaves it unchanged."),
        field("name", &EditReleaseParams::name, "New display name; unset leaves it unchanged."),
        field("body", &EditReleaseParams::body, "New release notes body; unset leaves it unchanged."),
        field("draft", &EditReleaseParams::draft, "New draft flag; unset leaves it unchanged."),
        field("prerelease", &EditReleaseParams::prerelease, "New pre-release flag; unset leaves it unchanged."),
        field("hide_archive_links", &EditReleaseParams::hide_archive_links,
              "New hide-archive-links flag; unset leaves it unchanged."));
};

// file_path is read locally and never sent. The name goes out as the "name" query, and upload_name
// chooses it when it is unset.
struct CreateReleaseAttachmentParams {
    std::string owner, repo;
    std::int64_t id = 0;
    std::string file_path;
    std::optional<std::string> name;
    static constexpr auto fields = record("CreateReleaseAttachmentParams",
        repo_scope<CreateReleaseAttachmentParams>(),
        field("id", &CreateReleaseAttachmentParams::id, "Release id to attach the asset to."),
        field("file_path", &CreateReleaseAttachmentParams::file_path, "Absolute path of the local file to upload."),
        field("name", &CreateReleaseAttachmentParams::name, "Attachment name; unset uses the uploaded file's name."));
};

struct ReleaseIdParams {
    std::string owner, repo;
    std::int64_t id = 0;
    static constexpr auto fields = record("ReleaseIdParams",
        repo_scope<ReleaseIdParams>(),
        field("id", &ReleaseIdParams::id, "Release id."));
};

// Its ids are renamed the same way as in DownloadReleaseAttachmentParams before the delete is
// sent.
struct DeleteReleaseAttachmentParams {
    std::string owner, repo;
    std::int64_t release_id = 0, asset_id = 0;
    static constexpr auto fields = record("DeleteReleaseAttachmentParams",
        repo_scope<DeleteReleaseAttachmentParams>(),
        field("release_id", &DeleteReleaseAttachmentParams::release_id, "Release id the attachment belongs to."),
        field("asset_id", &DeleteReleaseAttachmentParams::asset_id, "Attachment (asset) id to delete."));
};

ToolResult list_releases(const ForgejoServer& s, const ListReleasesParams& p) {
    return answer(s.api(), forgejo::op::repoListReleases, p, {{"pre_release", "pre-release"}});
}

ToolResult get_release_by_tag(const ForgejoServer& s, const ReleaseTagParams& p) {
    return answer(s.api(), forgejo::op::repoGetReleaseByTag, p);
}

// Every page is read before the search, so a failed later page fails the call even after an early match.
ToolResult find_release(const ForgejoServer& s, const FindReleaseParams& p) {
    // Reads every page with the name held back from the query, so the list is not filtered by it.
    const OrderedJson releases = pages(s.api(), forgejo::op::repoListReleases, p, {unsent("name")}).all();
    for (const auto& release : releases) {
        const auto name = release.find("name");
        // Takes the first release whose "name" is a string exactly equal to the one asked for. A
        // release without a string name is skipped, not treated as an error.
        if (name != release.end() && name->is_string() && name->get_ref<const std::string&>() == p.name)
            return json(release);
    }
    // No exact match on any page gives an internal error naming the release that was searched for.
    throw Error(rpc_code::internal_error, "could not find release " + p.name);
}

// The last component of a local path: trailing "/" and "." components do not count, and none when that
// component is "..", or the path has no component at all.
std::optional<std::string> final_path_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // Using "<=" makes the piece after a trailing slash get visited as well. The loop ends once
    // start passes the end, at size + 1.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        // Empty pieces, from doubled or trailing slashes, and "." are skipped. For example,
        // "a/b/./" leaves "b".
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    // Returns none when ".." is the last real component. For example, "x/.." gives none rather
    // than "x", and both "" and "/" give none.
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

std::string archive_file_name(const GetReleaseArchiveParams& p) {
    // For example, "v1.0.0.zip" stays "v1.0.0.zip", while an archive name of ".." falls back to
    // "<owner>-<repo>-archive".
    return final_path_component(p.archive).value_or(p.owner + "-" + p.repo + "-archive");
}

ToolResult get_release_archive(const ForgejoServer& s, const GetReleaseArchiveParams& p) {
    // Download limits apply to this client only; the limits of s.api() itself are left unchanged.
    const auto client = s.api().with_limits(net::download_limits);
    // dest_path wins when set; otherwise the file is named after the archive.
    Download file(p.dest_path, archive_file_name(p));
    send(client, forgejo::op::repoGetArchive, request_parts(forgejo::op::repoGetArchive, p, {unsent("dest_path")}),
         file.sink());
    return file.finish();
}

// The base URL with "attachments" and the uuid as two more path segments, never below the API root.
url::Url attachment_address(const url::Url& base, std::string_view uuid) {
    // "." and ".." (also escaped) are dot segments to a URL parser and would lead elsewhere.
    if (uuid.empty() || uuid == "." || uuid == "..")
        throw Error(rpc_code::internal_error, fmt::format("the release attachment has no usable uuid: `{}`", uuid));
    // The position where the path ends in href is found by removing the fragment and query from
    // the back, counting their "#" and "?" separators.
    const std::string& href = base.href();
    const std::string_view path = base.path();
    std::size_t after_path = href.size();
    if (const auto fragment = base.fragment()) after_path -= fragment->size() + 1;
    if (const auto query = base.query()) after_path -= query->size() + 1;
    const std::size_t path_start = after_path - path.size();
    std::string kept_path(path);
    if (!kept_path.empty() && kept_path.back() == '/') kept_path.pop_back();
    const std::string address = href.substr(0, path_start) + kept_path + "/attachments/" +
                                url::encode_path_segment(uuid) + href.substr(after_path);
    return url::Url::parse(address);
}

ToolResult download_release_attachment(const ForgejoServer& s, const DownloadReleaseAttachmentParams& p) {
    auto client = s.api();
    Download file(p.dest_path, fmt::format("release-{}-asset-{}", p.release_id, p.asset_id));
    // This reads the attachment's record, not its bytes; the uuid it holds is what the download
    // address is built from.
    const auto record = request(client, forgejo::op::repoGetReleaseAttachment, p,
                                {{"release_id", "id"}, {"asset_id", "attachment_id"}, unsent("dest_path")});
    const auto uuid = record.value.find("uuid");
    // A missing or non-string uuid stops the call before any file is written.
    if (uuid == record.value.end() || !uuid->is_string())
        throw Error(rpc_code::internal_error, "the release attachment record has no uuid to download it by");
    const url::Url address = attachment_address(client.base(), uuid->get_ref<const std::string&>());

    // Fetches with download limits, streaming the body into the file sink.
    const net::Response answer = client.with_limits(net::download_limits).fetch(address, &file.sink());
    // An error page is never stored in place of the attachment.
    if (!answer.streamed) {
        const std::string_view reason = net::reason_phrase(answer.status);
        throw Error(rpc_code::internal_error,
                    fmt::format("release attachment download answered {}{}{} from {}", answer.status,
                                reason.empty() ? "" : " ", reason, address.without_credentials()));
    }
    // finish is reached only after a streamed reply; it returns the path, byte count and file
    // name.
    return file.finish();
}

ToolResult create_release(const ForgejoServer& s, const CreateReleaseParams& p) {
    return answer(s.api(), forgejo::op::repoCreateRelease, p);
}

ToolResult edit_release(const ForgejoServer& s, const EditReleaseParams& p) {
    return answer(s.api(), forgejo::op::repoEditRelease, p);
}

std::string upload_name(const CreateReleaseAttachmentParams& p) {
    // An explicit name is used as given, with no UTF-8 check.
    if (p.name) return *p.name;
    auto last = final_path_component(p.file_path);
    // For example, "/tmp/out/app.tar.gz" gives "app.tar.gz". A path ending in "..", or a last
    // component that is not well-formed UTF-8, gives "attachment".
    return last && well_formed_utf8(*last) ? *last : "attachment";
}

ToolResult create_release_attachment(const ForgejoServer& s, const CreateReleaseAttachmentParams& p) {
    // The local file is opened before the name is chosen and before the client or request is
    // prepared.
    const net::SourceFile file = open_upload_file(p.file_path);
    const std::string name = upload_name(p);
    auto client = s.api();
    RequestParts parts = request_parts(forgejo::op::repoCreateReleaseAttachment, p, {unsent("file_path")});
    // The chosen name always goes out as a query, even when the caller gave none.
    parts.set_query("name", name);
    // The file is attached as the multipart field "attachment", and the reply's value comes back
    // as JSON.
    return json(send(client, forgejo::op::repoCreateReleaseAttachment, std::move(parts),
                     forgejo::Upload{"attachment", "file", {}, &file})
                    .value);
}

ToolResult delete_release(const ForgejoServer& s, const ReleaseIdParams& p) {
    request(s.api(), forgejo::op::repoDeleteRelease, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

ToolResult delete_release_by_tag(const ForgejoServer& s, const ReleaseTagParams& p) {
    request(s.api(), forgejo::op::repoDeleteReleaseByTag, p);
    return acknowledge(Outcome::deleted, {{"tag", p.tag}});
}

ToolResult delete_release_attachment(const ForgejoServer& s, const DeleteReleaseAttachmentParams& p) {
    request(s.api(), forgejo::op::repoDeleteReleaseAttachment, p,
            {{"release_id", "id"}, {"asset_id", "attachment_id"}});
    // Both ids are echoed so the caller can tell which release lost which asset.
    return acknowledge(Outcome::deleted, {{"asset_id", p.asset_id}, {"release_id", p.release_id}});
}

}  // namespace

// The two download tools are read tier even though they write local files; the edits and deletes
// follow under their own tiers.
void add_releases_tools(ToolSet& tools) {
    tools.add("list_releases", Tier::read,
              "List a repository's releases. Filters: `draft`, `pre_release` (include/exclude flags), `q` (search "
              "string).",
              list_releases);
    tools.add("get_release_by_tag", Tier::read, "Fetch a release by its tag name.", get_release_by_tag);
    tools.add("find_release", Tier::read, "Find a release by its display name across all pages.", find_release);
    tools.add("get_release_archive", Tier::read,
              "Download a repository archive (e.g. `v1.0.0.zip` / `v1.0.0.tar.gz`). Archives can be large, so the "
              "bytes are written to a local file rather than returned inline: set `dest_path` or get a temp file. "
              "Returns `{ path, bytes, filename }`. Path-based: only useful when the server shares a filesystem with "
              "the caller (stdio transport).",
              get_release_archive);
    tools.add("download_release_attachment", Tier::read,
              "Download a release attachment (asset) by release id and asset id. Attachments can be large, so the "
              "bytes are written to a local file rather than returned inline: set `dest_path` or get a temp file. "
              "Returns `{ path, bytes, filename }`. Path-based: only useful when the server shares a filesystem with "
              "the caller (stdio transport).",
              download_release_attachment);
    tools.add("create_release", Tier::edit, "Create a release. EDIT tier. `tag_name` is required.", create_release);
    tools.add("edit_release", Tier::edit, "Edit a release by id. EDIT tier. Only the fields you set change.",
              edit_release);
    tools.add("create_release_attachment", Tier::edit,
              "Attach a local file to a release. EDIT tier. `file_path` is read from the server's filesystem; "
              "optional `name` overrides the attachment name.",
              create_release_attachment);
    tools.add("delete_release", Tier::delete_, "Delete a release by id. DELETE tier.", delete_release);
    tools.add("delete_release_by_tag", Tier::delete_, "Delete a release by its tag name. DELETE tier.",
              delete_release_by_tag);
    tools.add("delete_release_attachment", Tier::delete_,
              "Remove an attachment from a release by release id and asset id. DELETE tier.",
              delete_release_attachment);
}

}  // namespace tarnwick::server
