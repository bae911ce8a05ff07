// Writes a download to a local file and answers with {"bytes", "filename", "path"}.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/registry.hpp"
#include "support/net/file_sink.hpp"

namespace tarnwick::server {

// One download to a local file. Target: `dest_path` exactly as given (a link there is written through),
// else the temporary folder joined with the final component of `fallback_name` (so a name with folder parts
// never leaves it; a link there is replaced, a name another user holds refused, and the file is its owner's
// only). Made before anything is fetched, so that a target that writing in place would fail on is refused
// first. The body goes to sink() as it arrives, into a part file beside the target (a device or pipe at
// `dest_path` is written into as it stands); finish() renames it into place, creating missing parent folders,
// and gives the answer. A download dropped before finish() leaves no file, and an existing file at the target
// stays as it was. Failures: Error -32603 with the operating system's text only, or the refusal of another
// user's name.
//
//   Download file(p.dest_path, fallback);
//   send(client, op, std::move(parts), file.sink());
//   return file.finish();
class Download {
public:
    Download(const std::optional<std::string>& dest_path, std::string_view fallback_name);

    net::BodySink& sink() noexcept { return sink_; }
    ToolResult finish();

private:
    std::string fallback_;
    std::filesystem::path target_;
    net::FileSink sink_;
};

// The same for bytes already in memory.
ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view fallback_name,
                          std::string_view bytes);

}  // namespace tarnwick::server
