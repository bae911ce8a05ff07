// A repository's root listing and single raw files, without cloning.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/tools/areas.hpp"
#include "support/core/json_text.hpp"
#include "support/core/utf8.hpp"
#include "support/net/file_sink.hpp"
#include "support/platform/platform.hpp"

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
    return answer(s.api(), forgejo::op::repoGetContentsList, p);
}

// Room beyond the escaped text for the answer written around it, so that it is escaped in place.
constexpr std::size_t answer_room = 256;

// A file received into a scratch file, its UTF-8 checked and its escaped size counted as it arrives, so a
// text is held in memory once, as the answer read whole. Once a byte shows it is no text, only its size matters:
// the scratch file goes and the rest is only counted, so a binary file of any size answers in little memory.
class RawFileSink : public net::BodySink {
public:
    RawFileSink() : file_(std::in_place, platform::temp_dir()) {}
    bool accept(long status, const std::vector<net::Header>& headers) override {
        return file_->accept(status, headers);
    }
    void write(std::string_view piece) override {
        size_ += piece.size();
        if (!file_) return;
        utf8_.feed(piece);
        if (utf8_.broken()) {
            file_.reset();
            return;
        }
        escaped_ += json_string_content_size(piece);
        file_->write(piece);
    }
    Holding holding() const noexcept override { return file_ ? Holding::so_far : Holding::none; }
    bool text() const noexcept { return utf8_.well_formed(); }
    std::uint64_t size() const noexcept { return size_; }
    std::string read() const {
        std::string out;
        out.reserve(escaped_ + 2 + answer_room);
        file_->append_to(out);
        return out;
    }

private:
    std::optional<net::ScratchFileSink> file_;  // gone once the body shows it is no text
    Utf8Check utf8_;
    std::size_t escaped_ = 0;
    std::uint64_t size_ = 0;
};

// The file exactly as stored when it is UTF-8; otherwise a note, never a lossy decoding.
ToolResult get_raw_file(const ForgejoServer& s, const RawFileParams& p) {
    const auto client = s.api();
    RawFileSink body;
    send(client, forgejo::op::repoGetRawFile, request_parts(forgejo::op::repoGetRawFile, p), body);
    if (body.text()) return body.read();
    return fmt::format("[binary file: {} bytes, not valid UTF-8 text]", body.size());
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
