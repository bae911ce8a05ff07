#include "support/net/file_sink.hpp"

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/download.hpp"
#include "support/net/cancel.hpp"

namespace tarnwick::net {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_os(int error_number) { throw Error(rpc_code::internal_error, os_error_text(error_number)); }

using SteadyClock = std::chrono::steady_clock;

// Waits until a target that took no more bytes (a pipe or device) takes some, beside the call's cancellation,
// for as long as a transfer waits on a silent peer.
void wait_for_room(int fd, SteadyClock::time_point last_moved) {
    const std::chrono::milliseconds limit = TimeLimits{}.silence;
    for (;;) {
        detail::stop_if_cancelled();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_moved + limit - SteadyClock::now());
        if (left.count() <= 0)
            throw Error(rpc_code::internal_error,
                        std::string(texts::download::target_stalled) +
                            std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                            std::string(texts::download::target_stalled_tail));
        const int wake = detail::cancel_wake_fd();
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) fail_os(errno);
        if (ready > 0 && fds[0].revents != 0) return;  // room, or an error the next write reports
    }
}

void write_all(int fd, std::string_view piece) {
    auto last_moved = SteadyClock::now();
    while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                wait_for_room(fd, last_moved);
                continue;
            }
            fail_os(errno);
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
        last_moved = SteadyClock::now();
    }
}

// A fixed-length name, so a target name at the length limit still has room for its part.
std::string part_name() {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string name = ".tarnwick-";
    for (int i = 0; i < 16; ++i) name += digits[device() % 16];
    return name + ".part";
}

bool is_folder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder and every missing one above it: the missing ones found going up, then each made once going down,
// so that a failure carries the system's own text for the step that failed.
void create_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    // Each step is a shorter path, so this ends within the path's own length.
    for (fs::path path = folder; !path.empty();) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            // Only the folder itself can be a file here (below a file, stat fails): mkdir would find it there.
            if (!S_ISDIR(info.st_mode)) fail_os(EEXIST);
            break;
        }
        if (errno != ENOENT) fail_os(errno);
        missing.push_back(path);
        fs::path above = path.parent_path();
        if (above == path) break;
        path = std::move(above);
    }
    for (auto folder_to_make = missing.rbegin(); folder_to_make != missing.rend(); ++folder_to_make) {
        if (::mkdir(folder_to_make->c_str(), 0777) == 0) continue;
        const int error_number = errno;
        // Another download may have made it in the meantime.
        if (error_number == EEXIST && is_folder(*folder_to_make)) continue;
        fail_os(error_number);
    }
}

// A name in a shared folder that another user holds is theirs: replacing it would take their file away.
void refuse_if_held_by_another(const fs::path& target) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return;
    throw Error(rpc_code::internal_error,
                std::string(texts::download::held_by_another) + target.string() + std::string(texts::download::held_by_another_tail));
}

}  // namespace

FileSink::FileSink(fs::path target, Links links) : target_(std::move(target)), links_(links) {}

FileSink::~FileSink() {
    // Nothing to report from a destructor: the part is removed on a best-effort basis.
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !part_.empty()) ::unlink(part_.c_str());
}

void FileSink::check() const {
    if (target_.empty()) return;  // open() reports it
    if (links_ == Links::replace) refuse_if_held_by_another(target_);
    // A file there is replaced only where it could have been written in place: the same refusal, before
    // anything is fetched. Nothing else is opened here, as opening a device may act on it.
    struct stat info {};
    const bool follow = links_ == Links::follow;
    if ((follow ? ::stat(target_.c_str(), &info) : ::lstat(target_.c_str(), &info)) != 0 || !S_ISREG(info.st_mode))
        return;
    const int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) fail_os(errno);
    ::close(fd);
}

bool FileSink::accept(long status, const std::vector<Header>&) {
    if (status < 200 || status > 299) return false;
    if (fd_ < 0 && part_.empty()) open();
    return true;
}

void FileSink::open() {
    // The errors the system gives when asked to create a file under such a name.
    if (target_.empty()) fail_os(ENOENT);
    const fs::path name = target_.filename();
    if (name.empty() || name == "." || name == "..") fail_os(EISDIR);

    std::error_code ec;
    if (const fs::path parent = target_.parent_path(); !parent.empty()) create_folders(parent);

    struct stat info {};
    if (links_ == Links::follow && ::lstat(target_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // The file the link leads to is the one the caller asked for.
        fs::path resolved = fs::weakly_canonical(target_, ec);
        if (ec) fail_os(ec.value());
        target_ = std::move(resolved);
    }
    const bool exists = ::lstat(target_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) fail_os(EISDIR);
    if (exists && !S_ISREG(info.st_mode) && links_ == Links::follow) {
        // A device or pipe is written into as it stands: a rename would put a plain file in its place.
        open_in_place();
        return;
    }

    // In a shared folder the file is for its owner's eyes only, whatever stood at its name before.
    const bool shared = links_ == Links::replace;
    for (int attempt = 0; fd_ < 0; ++attempt) {
        part_ = target_.parent_path() / part_name();
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, shared ? 0600 : 0666);
        if (fd_ >= 0) break;
        const int error_number = errno;
        part_.clear();
        if (error_number != EEXIST || attempt == 16) fail_os(error_number);
    }
    if (shared) {
        if (::fchmod(fd_, 0600) != 0) fail_os(errno);
    } else if (exists && S_ISREG(info.st_mode)) {
        keep_owner(info);
        // A file written over keeps its permissions, as it would when truncated in place; as there, a write
        // drops set-user-id and set-group-id, so downloaded bytes never run with the old file's rights.
        if (::fchmod(fd_, info.st_mode & 0777) != 0) fail_os(errno);
    }
}

void FileSink::keep_owner(const struct stat& old) {
    struct stat part {};
    if (::fstat(fd_, &part) != 0) fail_os(errno);
    if (part.st_uid == old.st_uid && part.st_gid == old.st_gid) return;
    // Whom the process may not give the file to, it keeps the file for, as writing in place never could.
    if (::fchown(fd_, old.st_uid, old.st_gid) == 0) return;
    if (errno != EPERM) fail_os(errno);
    if (part.st_gid != old.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
        fail_os(errno);
}

void FileSink::open_in_place() {
    // A pipe nobody reads fails at once rather than leaving the call waiting; a write that waits, waits in
    // poll, where the call's cancellation reaches it.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail_os(errno);
    in_place_ = true;
}

void FileSink::write(std::string_view piece) {
    if (fd_ < 0) open();
    write_all(fd_, piece);
    bytes_ += piece.size();
}

void FileSink::close_part() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_os(errno);
}

void FileSink::commit() {
    if (committed_) throw Error(rpc_code::internal_error, "download committed twice");
    if (fd_ < 0) open();
    close_part();
    if (!in_place_ && links_ == Links::replace) refuse_if_held_by_another(target_);  // planted while it came
    if (!in_place_ && ::rename(part_.c_str(), target_.c_str()) != 0) fail_os(errno);
    committed_ = true;
}

ScratchFileSink::ScratchFileSink(const fs::path& folder) {
    std::string name = (folder / "tarnwick-body-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) fail_os(errno);
    ::unlink(name.c_str());
}

ScratchFileSink::~ScratchFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

bool ScratchFileSink::accept(long status, const std::vector<Header>&) { return status >= 200 && status <= 299; }

void ScratchFileSink::write(std::string_view piece) {
    write_all(fd_, piece);
    size_ += piece.size();
}

void ScratchFileSink::append_to(std::string& out) const {
    const std::size_t start = out.size();
    out.resize(start + size_);
    std::uint64_t done = 0;
    while (done < size_) {
        const ssize_t n = ::pread(fd_, out.data() + start + done, size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error_number = errno;
            out.resize(start);
            if (n < 0) fail_os(error_number);
            throw Error(rpc_code::internal_error, "the body file ended early");
        }
        done += static_cast<std::uint64_t>(n);
    }
}

}  // namespace tarnwick::net
