#include "server/download.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/download.hpp"
#include "support/core/texts/os_error.hpp"
#include "support/core/utf8.hpp"
#include "support/platform/platform.hpp"

namespace tarnwick::server {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string message) { throw Error(rpc_code::internal_error, std::move(message)); }
[[noreturn]] void fail_os(int error_number) { fail(os_error_text(error_number)); }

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

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            fail_os(error_number);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_file(const fs::path& target, std::string_view bytes, bool in_shared_folder) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (in_shared_folder) {
        // Anyone may plant a link in the temporary folder; replace it rather than write through it.
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) ::unlink(target.c_str());
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(target.c_str(), flags, 0666);
    if (fd < 0) fail_os(errno);
    write_all(fd, bytes);
    if (::close(fd) != 0) fail_os(errno);
}

}  // namespace

ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view fallback_name,
                          std::string_view bytes) {
    const fs::path target = target_path(dest_path, fallback_name);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) fail_os(ec.value());
    }
    write_file(target, bytes, !dest_path);

    std::string filename = target.filename().string();
    if (filename.empty() || filename == "." || filename == ".." || !well_formed_utf8(filename))
        filename = std::string(fallback_name);
    const nlohmann::json result = {{"bytes", bytes.size()}, {"filename", filename}, {"path", target.string()}};
    // A path need not be UTF-8; the answer shows such bytes as U+FFFD.
    return result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnwick::server
