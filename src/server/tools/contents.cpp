// A repository's root listing and single raw files, without cloning.
#include <string>

#include <fmt/format.h>

#include "server/tools/areas.hpp"
#include "support/core/utf8.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

constexpr std::string_view ref_description = "Commit/branch/tag to read from; unset uses the default branch.";

struct RepoContentsParams {
    std::string owner, repo;
    std::optional<std::string> ref;
    static constexpr auto fields = record("RepoContentsParams",
        repo_scope<RepoContentsParams>(),
        field("ref", &RepoContentsParams::ref, ref_description));
};

struct RawFileParams {
    std::string owner, repo, filepath;
    std::optional<std::string> ref;
    static constexpr auto fields = record("RawFileParams",
        repo_scope<RawFileParams>(),
        field("filepath", &RawFileParams::filepath, "Path of the file within the repository."),
        field("ref", &RawFileParams::ref, ref_description));
};

ToolResult list_repo_contents(const ForgejoServer& s, const RepoContentsParams& p) {
    return json(request(s.api(), forgejo::op::repoGetContentsList, p).value);
}

// The file exactly as stored when it is UTF-8; otherwise a note, never a lossy decoding.
ToolResult get_raw_file(const ForgejoServer& s, const RawFileParams& p) {
    auto reply = request(s.api(), forgejo::op::repoGetRawFile, p);
    if (well_formed_utf8(reply.body)) return std::move(reply.body);
    return fmt::format("[binary file: {} bytes, not valid UTF-8 text]", reply.body.size());
}

}  // namespace

void add_contents_tools(ToolSet& tools) {
    tools.add("list_repo_contents", Tier::read,
              "List a repository's top-level contents. Optional `ref` selects a branch/tag/commit.",
              list_repo_contents);
    tools.add("get_raw_file", Tier::read,
              "Fetch a single file's raw contents, decoded as UTF-8 text. Optional `ref` selects a branch/tag/commit. "
              "Binary (non-UTF-8) files return a note instead of text.",
              get_raw_file);
}

}  // namespace tarnwick::server
