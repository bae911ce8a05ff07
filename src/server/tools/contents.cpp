// A repository's root listing and single raw files, without cloning.
#include <string>

#include "server/tools/areas.hpp"
#include "support/core/utf8.hpp"
#include "support/core/texts/contents_tools.hpp"

namespace tarnwick::server {
namespace {

namespace txt = texts::contents_tools;
using records::field;
using records::record;

struct RepoContentsParams {
    std::string owner, repo;
    std::optional<std::string> ref;
    static constexpr auto fields = record("RepoContentsParams",
        field("owner", &RepoContentsParams::owner, texts::records::repo_owner),
        field("repo", &RepoContentsParams::repo, texts::records::repo_name),
        field("ref", &RepoContentsParams::ref, txt::ref));
};

struct RawFileParams {
    std::string owner, repo, filepath;
    std::optional<std::string> ref;
    static constexpr auto fields = record("RawFileParams",
        field("owner", &RawFileParams::owner, texts::records::repo_owner),
        field("repo", &RawFileParams::repo, texts::records::repo_name),
        field("filepath", &RawFileParams::filepath, txt::filepath),
        field("ref", &RawFileParams::ref, txt::ref));
};

ToolResult list_repo_contents(const ForgejoServer& s, const RepoContentsParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::repoGetContentsList, {{"owner", p.owner}, {"repo", p.repo}},
                            {{"ref", p.ref}}).value);
}

// The file exactly as stored when it is UTF-8; otherwise a note, never a lossy decoding.
ToolResult get_raw_file(const ForgejoServer& s, const RawFileParams& p) {
    auto client = s.api();
    auto reply = client.call(forgejo::op::repoGetRawFile,
                             {{"owner", p.owner}, {"repo", p.repo}, {"filepath", p.filepath}}, {{"ref", p.ref}});
    if (well_formed_utf8(reply.body)) return std::move(reply.body);
    return std::string(txt::binary_head) + std::to_string(reply.body.size()) + std::string(txt::binary_tail);
}

}  // namespace

void add_contents_tools(ToolSet& tools) {
    tools.add("list_repo_contents", Tier::read, txt::list_repo_contents, list_repo_contents);
    tools.add("get_raw_file", Tier::read, txt::get_raw_file, get_raw_file);
}

}  // namespace tarnwick::server
