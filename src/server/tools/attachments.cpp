// The attachments (assets) of an issue: listed, downloaded to a local file, uploaded from a local file or
// from base64 text, removed.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "kel-client/src/attachments.hpp"
#include "kel-client/src/keys.hpp"
#include "kel-core/src/issues.hpp"
#include "server/tools/areas.hpp"
#include "support/core/base64.hpp"
#include "support/core/utf8.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// The download target is found by matching `asset_id` against the `id` of each entry in the
// issue's attachment list. It is not addressed directly. An unset `dest_path` reaches `Download`
// as nullopt, together with a fallback name.
struct DownloadIssueAttachmentParams {
    std::string owner, repo;
    std::int64_t index = 0, asset_id = 0;
    std::optional<std::string> dest_path;
    static constexpr auto fields = record("DownloadIssueAttachmentParams",
        repo_scope<DownloadIssueAttachmentParams>(),
        field("index", &DownloadIssueAttachmentParams::index, texts::records::issue_index),
        field("asset_id", &DownloadIssueAttachmentParams::asset_id, "Attachment (asset) id to download."),
        field("dest_path", &DownloadIssueAttachmentParams::dest_path,
              "Absolute path to write the attachment to; unset writes to a temp file\n"
              "named after the attachment."));
};

// Exactly one of `file_path` and `content` must be set, and `upload_source` enforces this. None of
// the four optional fields is sent as generated by `request_parts`. Only the chosen name reaches
// the request, as the `name` query value.
struct AddIssueAttachmentParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::optional<std::string> file_path, content, filename, name;
    static constexpr auto fields = record("AddIssueAttachmentParams",
        repo_scope<AddIssueAttachmentParams>(),
        field("index", &AddIssueAttachmentParams::index, texts::records::issue_index),
        field("file_path", &AddIssueAttachmentParams::file_path,
              "Absolute path of a local file to upload, read from the server's\n"
              "filesystem. Provide this OR `content`, not both. Path-based upload only\n"
              "works when the server shares a filesystem with the caller (stdio transport)."),
        field("content", &AddIssueAttachmentParams::content,
              "Base64-encoded file bytes to upload. Provide this OR `file_path`, not both.\n"
              "Use this from the HTTP transport, where the server cannot read the\n"
              "caller's files. Requires `filename`."),
        field("filename", &AddIssueAttachmentParams::filename,
              "File name for `content` (e.g. `screenshot.png`); its extension is what\n"
              "Forgejo uses to infer the attachment's MIME type. Required with `content`."),
        field("name", &AddIssueAttachmentParams::name,
              "Attachment name; unset uses `filename` or the uploaded file's name."));
};

struct DeleteIssueAttachmentParams {
    std::string owner, repo;
    std::int64_t index = 0, asset_id = 0;
    static constexpr auto fields = record("DeleteIssueAttachmentParams",
        repo_scope<DeleteIssueAttachmentParams>(),
        field("index", &DeleteIssueAttachmentParams::index, texts::records::issue_index),
        field("asset_id", &DeleteIssueAttachmentParams::asset_id, "Attachment (asset) id to delete."));
};

// Always throws, so callers such as `upload_source` can use it as the end of a branch with no
// return after it.
[[noreturn]] void refuse(std::string message) { throw Error(rpc_code::invalid_request, std::move(message)); }

// What to upload (decoded bytes, or a file sent from disk) and the name it goes by unless `name` is given.
struct UploadSource {
    // Holds the decoded bytes for a `content` upload and stays empty for a file upload.
    std::string bytes;
    // Set only for a `file_path` upload; `add_issue_attachment` passes its address, or null when
    // unset, into the `Upload`.
    std::optional<net::SourceFile> file;
    // For `content` this is `filename` as given, which may be unset. For a path it is the last
    // path component when that component is usable.
    std::optional<std::string> default_name;
};

// The both-set check runs before the neither-set check, so each mistake gets its own message.
// Content is trimmed of white space before decoding, so a trailing newline after the base64 text
// does not make it invalid. The decoder's fault text is appended to the refusal.
UploadSource upload_source(const AddIssueAttachmentParams& p) {
    if (p.file_path && p.content) refuse("provide exactly one of `file_path` or `content`, not both");
    if (!p.file_path && !p.content) refuse("provide either `file_path` or `content` (with `filename`)");
    if (p.content) {
        Base64Decode decoded = decode_base64(trim_white_space(*p.content));
        if (!decoded.bytes) refuse("`content` is not valid base64: " + decoded.fault);
        return {std::move(*decoded.bytes), std::nullopt, p.filename};
    }
    // The file is opened here, before any request is built. The byte buffer stays empty.
    UploadSource source{{}, open_upload_file(*p.file_path), std::nullopt};
    // For example, "/tmp/shot.png" gives "shot.png". "/tmp/dir/" gives an empty string and
    // "/tmp/.." gives "..". Both of those leave `default_name` unset, so without `name` the upload
    // is refused.
    const std::string last = std::filesystem::path(*p.file_path).filename().string();
    if (!last.empty() && last != "." && last != "..") source.default_name = last;
    return source;
}

// The list comes from `kel_core::list_attachments` and is returned as JSON unchanged.
ToolResult list_issue_attachments(const ForgejoServer& s, const IssueParams& p) {
    return json(kel_core::list_attachments(s.api(), p.owner, p.repo, p.index));
}

ToolResult add_issue_attachment(const ForgejoServer& s, const AddIssueAttachmentParams& p) {
    UploadSource source = upload_source(p);
    // An explicit `name` wins over the default. For example, `name` "log" with `filename` "a.txt"
    // uploads as "log".
    std::optional<std::string> name = p.name ? p.name : source.default_name;
    // Reached for `content` without `filename`, and for a path whose last component gave no
    // default name, whenever `name` is also unset.
    if (!name) refuse("`filename` is required with `content`");

    auto client = s.api();
    // The four upload fields are kept out of the generated request. The name is then put into the
    // query by hand below.
    RequestParts parts = request_parts(forgejo::op::issueCreateIssueAttachment, p,
                                       {unsent("file_path"), unsent("content"), unsent("filename"), unsent("name")});
    parts.set_query("name", std::move(name));
    // With `source.file` null (a `content` upload), the upload carries `source.bytes`. Otherwise
    // it carries the opened file.
    const forgejo::Upload upload{"attachment", "file", source.bytes, source.file ? &*source.file : nullptr};
    return json(send(client, forgejo::op::issueCreateIssueAttachment, std::move(parts), upload).value);
}

// Lists the issue's attachments, picks the one whose id equals `asset_id`, and streams its
// `browser_download_url` into a local file. The file's path is answered through
// `Download::finish`.
ToolResult download_issue_attachment(const ForgejoServer& s, const DownloadIssueAttachmentParams& p) {
    // One read of the store: the token sent with the download is the one a refresh may just have written.
    kel_client::KeyInfo keys;
    const forgejo::Client client = s.api(keys);
    // The token for the server's own host, taken from the same `keys` that `s.api(keys)` filled.
    // It may be unset.
    const std::optional<std::string> token = keys.host_token(s.host());

    const auto attachments = kel_core::list_attachments(client, p.owner, p.repo, p.index);
    OrderedJson attachment;
    for (const auto& item : attachments) {
        const auto id = item.find("id");
        // Only an integer `id` can match. An entry with a missing or non-integer id is passed
        // over, and the first match ends the scan.
        if (id != item.end() && id->is_number_integer() && id->get<std::int64_t>() == p.asset_id) {
            attachment = item;
            break;
        }
    }
    // Stays null both when the list is empty and when no id matched.
    if (attachment.is_null())
        refuse(fmt::format("no attachment with id {} on issue #{}", p.asset_id, p.index));
    const auto address = attachment.find("browser_download_url");
    // An internal error rather than a refused request, since the id did match and the fault lies
    // in the listed entry.
    if (address == attachment.end() || !address->is_string())
        throw Error(rpc_code::internal_error, fmt::format("attachment {} has no download url", p.asset_id));

    const auto name = attachment.find("name");
    // Without a string `name`, for example issue 7 and asset 42, the fallback is
    // "issue-7-asset-42".
    const std::string fallback = name != attachment.end() && name->is_string()
                                     ? name->get<std::string>()
                                     : fmt::format("issue-{}-asset-{}", p.index, p.asset_id);
    Download file(p.dest_path, fallback);
    try {
        // The base address and the token are passed alongside the parsed URL.
        kel_client::download_attachment(url::Url::parse(address->get<std::string>()), client.base(), token,
                                        file.sink());
    } catch (const std::exception& e) {
        throw internal(e);
    }
    return file.finish();
}

ToolResult delete_issue_attachment(const ForgejoServer& s, const DeleteIssueAttachmentParams& p) {
    // `asset_id` is paired with the operation's `attachment_id`. The answer echoes both ids rather
    // than any reply body.
    request(s.api(), forgejo::op::issueDeleteIssueAttachment, p, {{"asset_id", "attachment_id"}});
    return acknowledge(Outcome::deleted, {{"asset_id", p.asset_id}, {"index", p.index}});
}

}  // namespace

// Registers four tools: listing and download at read tier, upload at edit tier, removal at delete
// tier.
void add_attachments_tools(ToolSet& tools) {
    tools.add("list_issue_attachments", Tier::read,
              "List an issue's attachments (assets). Returns each attachment's id, name, size, and "
              "browser_download_url (pass the id to download_issue_attachment).",
              list_issue_attachments);
    tools.add("add_issue_attachment", Tier::edit,
              "Attach a file to an issue. EDIT tier. Supply the file as either `file_path` (read from the server's "
              "filesystem; stdio transport only) or `content` (base64 bytes) with `filename`. Forgejo infers the MIME "
              "type from the name's extension. The server rejects an upload over the instance's size limit with that "
              "error. Returns the created attachment's id, name, size, and download URL.",
              add_issue_attachment);
    tools.add("download_issue_attachment", Tier::read,
              "Download an issue attachment (asset) by issue number and asset id. Attachments can be large, so the "
              "bytes are written to a local file rather than returned inline: set `dest_path` or get a temp file. "
              "Returns `{ path, bytes, filename }`. Path-based: only useful when the server shares a filesystem with "
              "the caller (stdio transport).",
              download_issue_attachment);
    tools.add("delete_issue_attachment", Tier::delete_,
              "Remove an attachment from an issue by issue number and asset id. DELETE tier.",
              delete_issue_attachment);
}

}  // namespace tarnwick::server
