#include "server/download.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/core/error.hpp"
#include "support/core/texts/download.hpp"
#include "support/core/texts/os_error.hpp"
#include "support/core/utf8.hpp"
#include "support/platform/platform.hpp"

namespace tarnwick::server {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string message) { throw Error(rpc_code::internal_error, std::move(message)); }

// The part after the last "/" or "\", without a drive prefix such as "C:".
std::string_view final_component(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);
    return name;
}

fs::path target_path(const std::optional<std::string>& dest_path, std::string_view fallback_name) {
    if (dest_path) {
        // the system would stop reading the path at the NUL and write some other file
        if (dest_path->find('\0') != std::string::npos) fail(std::string(texts::os_error::nul_in_path));
        return fs::path(*dest_path);
    }
    const std::string_view name = final_component(fallback_name);
    if (name.empty() || name == "." || name == "..")
        fail(std::string(texts::download::no_file_name) + std::string(fallback_name) +
             std::string(texts::download::no_file_name_tail));
    if (name.find('\0') != std::string_view::npos) fail(std::string(texts::os_error::nul_in_path));
    return platform::temp_dir() / fs::path(std::string(name));
}

}  // namespace

Download::Download(const std::optional<std::string>& dest_path, std::string_view fallback_name)
    : fallback_(fallback_name),
      target_(target_path(dest_path, fallback_name)),
      // Anyone may plant a link in the temporary folder: take over its name rather than write through it.
      sink_(target_, dest_path ? net::FileSink::Links::follow : net::FileSink::Links::replace) {
    sink_.check();
}

ToolResult Download::finish() {
    sink_.commit();
    std::string filename = target_.filename().string();
    if (filename.empty() || filename == "." || filename == ".." || !well_formed_utf8(filename)) filename = fallback_;
    const nlohmann::json result = {{"bytes", sink_.bytes()}, {"filename", filename}, {"path", target_.string()}};
    // A path need not be UTF-8; the answer shows such bytes as U+FFFD.
    return result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view fallback_name,
                          std::string_view bytes) {
    Download file(dest_path, fallback_name);
    file.sink().write(bytes);
    return file.finish();
}

}  // namespace tarnwick::server
