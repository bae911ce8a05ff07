#include "server/parsers.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/core/error.hpp"
#include "support/core/limits.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/arguments.hpp"
#include "support/core/texts/os_error.hpp"
#include "support/platform/platform.hpp"

namespace tarnwick::server {

namespace txt = texts::arguments;

std::optional<std::string> parse_enum_arg(std::string_view argument, const std::optional<std::string>& value,
                                          std::string_view allowed) {
    if (!value) return std::nullopt;
    std::string word = *value;
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::size_t start = 0; start <= allowed.size();) {
        std::size_t end = allowed.find('|', start);
        if (end == std::string_view::npos) end = allowed.size();
        if (allowed.substr(start, end - start) == word) return word;
        start = end + 1;
    }
    std::string message(txt::unknown_word_head);
    message += argument;
    message += txt::unknown_word_value;
    message += *value;
    message += txt::unknown_word_tail;
    message += allowed;
    throw Error(rpc_code::invalid_request, std::move(message));
}

std::optional<time::Date> parse_date_arg(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    time::DateParse parsed = time::parse_calendar_date(*value);
    if (parsed.date) return parsed.date;
    throw Error(rpc_code::invalid_request, std::string(txt::invalid_date) + parsed.fault);
}

namespace {
[[noreturn]] void refuse_read(const std::string& file_path, std::string_view fault) {
    throw Error(rpc_code::invalid_request,
                std::string(txt::cannot_read) + file_path + std::string(txt::cannot_read_separator) + std::string(fault));
}
[[noreturn]] void refuse_read(const std::string& file_path, int error_number) {
    refuse_read(file_path, os_error_text(error_number));
}

// Everything `fd` gives up to its end, refused past `most` bytes. Whole pieces are asked for, as some of these
// files refuse a read of an odd length.
std::string read_to_end(const std::string& file_path, int fd, std::size_t most) {
    constexpr std::size_t piece = std::size_t{64} * 1024;
    std::string bytes;
    for (;;) {
        const std::size_t had = bytes.size();
        bytes.resize(had + piece);
        const ssize_t n = ::read(fd, bytes.data() + had, piece);
        if (n < 0 && errno == EINTR) {
            bytes.resize(had);
            continue;
        }
        if (n < 0) refuse_read(file_path, errno);
        bytes.resize(had + static_cast<std::size_t>(n));
        if (n == 0) return bytes;
        if (bytes.size() > most) refuse_read(file_path, texts::os_error::too_much_to_hold);
    }
}
}  // namespace

net::SourceFile open_upload_file(const std::string& file_path) {
    // the system would read the path only up to the NUL, which is some other file
    if (file_path.find('\0') != std::string::npos) refuse_read(file_path, texts::os_error::nul_in_path);
    const auto check = [&](const struct stat& info) {
        if (S_ISDIR(info.st_mode)) refuse_read(file_path, EISDIR);
        if (!S_ISREG(info.st_mode)) refuse_read(file_path, texts::os_error::not_regular_file);
    };
    // Looked at before it is opened: opening a device may act on it, and a socket cannot be opened at all.
    struct stat info {};
    if (::stat(file_path.c_str(), &info) != 0) refuse_read(file_path, errno);
    check(info);
    // Without waiting for a writer, should a pipe have taken the file's place since.
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) refuse_read(file_path, errno);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } owned{fd};
    if (::fstat(fd, &info) != 0) refuse_read(file_path, errno);
    check(info);
    // Such a size says nothing of what a read gives, so the bytes sent are those one read gives now.
    if (info.st_size == 0 || platform::made_when_read(fd))
        return net::SourceFile(read_to_end(file_path, fd, limits::max_message_bytes), file_path);
    owned.fd = -1;
    return net::SourceFile(fd, static_cast<std::uint64_t>(info.st_size), file_path);
}

}  // namespace tarnwick::server
