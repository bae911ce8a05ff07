#include "kel-client/src/own_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kel-client/src/store_file.hpp"
#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/credentials.hpp"
#include "support/platform/platform.hpp"

namespace kel_client::own_lock {
namespace {

namespace txt = tarnwick::texts::credentials;

// Closes a descriptor on every path out of a function, unless let go.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() noexcept {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// A shortage of the moment, which fails the call as it would anywhere else, rather than a place where no lock of
// this user's can be had.
bool shortage(int error_number) {
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM || error_number == ENOBUFS;
}

std::string at(const std::filesystem::path& path, std::string_view problem) {
    return path.string() + ": " + std::string(problem);
}

[[noreturn]] void fail_at(const std::filesystem::path& path, int error_number) {
    throw tarnwick::Error(at(path, tarnwick::os_error_text(error_number)));
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The user's runtime folder, opened without following a link, when one serves: a folder of this user's that no one
// else may write; -1 otherwise.
int open_runtime_folder(std::filesystem::path& folder) {
    std::vector<std::filesystem::path> candidates;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/')
        candidates.emplace_back(value);
    candidates.emplace_back("/run/user/" + std::to_string(::geteuid()));
    for (const auto& candidate : candidates) {
        Fd fd{::open(candidate.c_str(), folder_flags)};
        if (fd.fd < 0) {
            if (shortage(errno)) fail_at(candidate, errno);
            continue;
        }
        struct stat info {};
        if (::fstat(fd.fd, &info) != 0) fail_at(candidate, errno);
        if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0) {
            folder = candidate;
            return fd.release();
        }
    }
    return -1;
}

// The folder of this user's own in the temporary folder, made (mode 0700) when missing and opened without
// following a link; -1, with `unavailable` set, where there is no such folder to be had.
int open_own_temp_folder(std::filesystem::path& folder, std::optional<std::string>& unavailable) {
    std::filesystem::path base = tarnwick::platform::temp_dir();
    if (!base.is_absolute()) base = "/tmp";
    folder = base / (std::string(txt::own_folder_prefix) + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (shortage(errno)) fail_at(folder, errno);
        unavailable = at(folder, tarnwick::os_error_text(errno));
        return -1;
    }
    Fd fd{::open(folder.c_str(), folder_flags)};
    if (fd.fd < 0) {
        const int error_number = errno;
        if (shortage(error_number)) fail_at(folder, error_number);
        struct stat info {};
        if ((error_number == ELOOP || error_number == ENOTDIR) && ::lstat(folder.c_str(), &info) == 0)
            unavailable = at(folder, S_ISLNK(info.st_mode) ? txt::own_lock_link : txt::own_lock_not_a_folder);
        else
            unavailable = at(folder, tarnwick::os_error_text(error_number));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0) fail_at(folder, errno);
    if (info.st_uid != ::geteuid()) {
        unavailable = at(folder, txt::own_lock_not_ours);
        return -1;
    }
    // This user's, so made by one of its processes: it is kept to this user alone.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.fd, 0700) != 0) {
        unavailable = at(folder, tarnwick::os_error_text(errno));
        return -1;
    }
    return fd.release();
}

}  // namespace

std::string file_name(const std::filesystem::path& keys_file) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(keys_file, ec);
    if (ec) canonical = std::filesystem::absolute(keys_file, ec).lexically_normal();
    // FNV-1a: the same in every build, so that servers of different versions meet at the same file.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : canonical.native()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return fmt::format("{}{:016x}{}", txt::own_lock_prefix, hash, txt::lock_suffix);
}

Lock::Lock(const std::filesystem::path& keys_file, std::chrono::steady_clock::time_point deadline) {
    std::filesystem::path folder;
    Fd dir{open_runtime_folder(folder)};
    if (dir.fd < 0) dir.fd = open_own_temp_folder(folder, unavailable_);
    file_ = folder / file_name(keys_file);
    if (dir.fd < 0) return;
    struct stat info {};
    if (::fstat(dir.fd, &info) != 0) fail_at(folder, errno);
    folder_device_ = info.st_dev;
    folder_inode_ = info.st_ino;
    take(dir.fd, deadline);
}

void Lock::take(int folder, std::chrono::steady_clock::time_point deadline) {
    const std::string name = file_.filename().string();
    for (;;) {
        // O_NONBLOCK: a FIFO standing there must not hold the call.
        Fd lock{::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
        if (lock.fd < 0) {
            const int error_number = errno;
            if (shortage(error_number)) fail_at(file_, error_number);
            unavailable_ = at(file_, error_number == ELOOP ? std::string(txt::own_lock_link)
                                                           : tarnwick::os_error_text(error_number));
            return;
        }
        struct stat opened {};
        if (::fstat(lock.fd, &opened) != 0) fail_at(file_, errno);
        if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            unavailable_ = at(file_, S_ISREG(opened.st_mode) ? txt::own_lock_not_ours : txt::own_lock_not_a_file);
            return;
        }
        if ((opened.st_mode & 07777) != 0600) ::fchmod(lock.fd, 0600);
        if (!store_file::wait_for_flock(lock.fd, file_, deadline)) return;
        struct stat named {};
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (same_file(named, opened)) {
                fd_ = lock.release();
                return;
            }
        } else if (errno != ENOENT) {
            fail_at(file_, errno);
        }
        // The holder before removed it as it let go: the file there now, if any, is the one to take turns by.
    }
}

Lock::~Lock() {
    if (fd_ < 0) return;
    // Removed while still held, and only where it is this lock's file in the folder it was made in, so that no
    // other process takes a file that is gone, and nothing else is removed.
    Fd dir{::open(file_.parent_path().c_str(), folder_flags)};
    struct stat folder {}, held {}, named {};
    if (dir.fd >= 0 && ::fstat(dir.fd, &folder) == 0 && folder.st_dev == folder_device_ &&
        folder.st_ino == folder_inode_ && ::fstat(fd_, &held) == 0 &&
        ::fstatat(dir.fd, file_.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held))
        ::unlinkat(dir.fd, file_.filename().c_str(), 0);
    ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace kel_client::own_lock
