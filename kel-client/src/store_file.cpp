#include "kel-client/src/store_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/credentials.hpp"
#include "support/core/texts/os_error.hpp"
#include "support/net/cancel.hpp"

namespace kel_client::store_file {
namespace {

namespace txt = tarnwick::texts::credentials;

[[noreturn]] void fail_errno(int error_number) { throw tarnwick::Error(tarnwick::os_error_text(error_number)); }

// A failure to make or open the lock file, naming it.
[[noreturn]] void fail_lock(const std::filesystem::path& lock_file, int error_number) {
    throw tarnwick::Error(std::string(txt::cannot_lock_head) + lock_file.string() + std::string(txt::path_separator) +
                          tarnwick::os_error_text(error_number));
}

// The error number of making `folder` and those above it where missing; 0 when they are there.
int make_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return 0;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec.value();
}

void create_folder(const std::filesystem::path& folder) {
    if (const int error_number = make_folder(folder)) fail_errno(error_number);
}

// Closes a descriptor on every path out of a function.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the system refuses this user for good, unlike a shortage of the moment (descriptors, memory) or a path
// that is no file: a refresh then goes on without the lock.
bool refused_to_this_user(int error_number) {
    switch (error_number) {
        case EACCES:
        case EPERM:   // no right to the folder or the file (another user's, or immutable)
        case EROFS:   // a read-only file system
        case ENOSPC:
        case EDQUOT:  // no room for a new file
            return true;
        default:
            return false;
    }
}

// A descriptor to lock `lock_file` by: made when missing, opened read-only where it may not be written; -1 with
// `refused` set where this user may do neither.
int open_lock_file(const std::filesystem::path& lock_file, std::optional<std::string>& refused) {
    int made = make_folder(lock_file.parent_path());
    if (made == 0) {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        made = errno;
    }
    if (!refused_to_this_user(made)) fail_lock(lock_file, made);
    // O_NONBLOCK: a FIFO standing there must not hold the call.
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT && !refused_to_this_user(errno)) fail_lock(lock_file, errno);
    refused = tarnwick::os_error_text(made);  // what kept it from being made is what there is to mend
    return -1;
}

std::string cannot_read(const std::filesystem::path& file) {
    return std::string(txt::cannot_read_head) + file.string() + std::string(txt::path_separator);
}

ReadFailure too_large(const std::filesystem::path& file) {
    return ReadFailure(ReadFailure::Cause::not_a_store,
                       cannot_read(file) + std::string(txt::larger_than) + std::to_string(max_read_bytes >> 20) +
                           " MiB (" + std::to_string(max_read_bytes) + " bytes)" + std::string(txt::most_read));
}

// What `info` says of `file` that keeps it from being read: no regular file, or one past the bound.
void check_readable(const std::filesystem::path& file, const struct stat& info) {
    if (S_ISREG(info.st_mode)) {
        if (static_cast<std::uint64_t>(info.st_size) > max_read_bytes) throw too_large(file);
        return;
    }
    const std::string_view kind = S_ISDIR(info.st_mode)    ? txt::kind_folder
                                  : S_ISFIFO(info.st_mode) ? txt::kind_fifo
                                  : S_ISCHR(info.st_mode)  ? txt::kind_character_device
                                  : S_ISBLK(info.st_mode)  ? txt::kind_block_device
                                  : S_ISSOCK(info.st_mode) ? txt::kind_socket
                                                           : txt::kind_other;
    throw ReadFailure(ReadFailure::Cause::not_a_store, cannot_read(file) +
                                                           std::string(tarnwick::texts::os_error::not_regular_file) +
                                                           " (" + std::string(kind) + ")");
}

std::string temp_name(const std::filesystem::path& file) {
    std::random_device rd;
    const auto tag = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    return file.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(tag) + ".tmp";
}

}  // namespace

std::optional<std::string> read_whole(const std::filesystem::path& file) {
    using Cause = ReadFailure::Cause;
    const auto fail = [&](int error_number) -> ReadFailure {
        const bool refused = error_number == EACCES || error_number == EPERM;
        return ReadFailure(refused ? Cause::refused : Cause::system, tarnwick::os_error_text(error_number));
    };
    // What the path names is judged before it is opened, so that no device is opened at all, and again on the
    // descriptor, opened without waiting, in case another stood there meanwhile.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw fail(errno);
    }
    check_readable(file, info);
    Fd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw fail(errno);
    }
    if (::fstat(in.fd, &info) != 0) throw fail(errno);
    check_readable(file, info);
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > max_read_bytes) throw too_large(file);  // it grew meanwhile
        text.append(buf, static_cast<std::size_t>(n));
    }
}

void replace_atomically(const std::filesystem::path& link_or_file, std::string_view text) {
    // A store kept as a link (a dotfile manager's, say) is replaced where it really lives; the link stays.
    std::error_code not_a_link;
    const std::filesystem::path file = std::filesystem::is_symlink(link_or_file, not_a_link)
                                           ? std::filesystem::weakly_canonical(link_or_file)
                                           : link_or_file;
    const std::filesystem::path folder = file.parent_path();
    create_folder(folder);
    const std::filesystem::path temp = folder / temp_name(file);
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) fail_errno(errno);
    try {
        write_all(out.fd, text);
        if (::fsync(out.fd) != 0) fail_errno(errno);
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) fail_errno(errno);
        if (std::rename(temp.c_str(), file.c_str()) != 0) fail_errno(errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Makes the rename itself durable; a failure here leaves a complete file either way.
    Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

bool wait_for_flock(int fd, const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point deadline) {
    // flock has no timed wait; the holder is another process, so a short poll costs nothing that matters.
    constexpr auto poll_every = std::chrono::milliseconds(25);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail_lock(lock_file, errno);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        tarnwick::net::detail::stop_if_cancelled();
        // Sleeps on the call's wake-up, so that a cancellation ends the wait at once.
        pollfd wake{tarnwick::net::detail::cancel_wake_fd(), POLLIN, 0};
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(poll_every, deadline - now));
        ::poll(&wake, wake.fd >= 0 ? 1 : 0, static_cast<int>(pause.count()));
    }
    return true;
}

Lock::Lock(const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point deadline) {
    fd_ = open_lock_file(lock_file, unavailable_);
    if (fd_ < 0) return;
    bool taken = false;
    try {
        taken = wait_for_flock(fd_, lock_file, deadline);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    if (!taken) {
        ::close(fd_);
        fd_ = -1;
    }
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace kel_client::store_file
