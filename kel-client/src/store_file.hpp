// File work of the credential store: whole-file reads, atomic replacement, and the advisory lock
// that serialises refreshes between processes sharing keys.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "support/core/error.hpp"

namespace kel_client::store_file {

// The most read of keys.json or client_ids: thousands of logins fit in it.
inline constexpr std::uint64_t max_read_bytes = std::uint64_t{4} << 20;

// A failed read_whole; the message is what the call answers.
class ReadFailure : public tarnwick::Error {
public:
    enum class Cause {
        refused,      // the system refused this user the file or its folder: its rights are at fault
        system,       // another error of the system's (too many open files, an I/O error, ...)
        not_a_store,  // what stands there is no regular file, or one past max_read_bytes; the message names the file
    };
    ReadFailure(Cause cause, std::string message, std::source_location where = std::source_location::current())
        : tarnwick::Error(std::move(message), where), cause_(cause) {}
    Cause cause() const noexcept { return cause_; }

private:
    Cause cause_;
};

// The file's bytes; nullopt when it (or a folder on its path) does not exist. Only a regular file (links followed)
// of at most max_read_bytes is read, and nothing waits: a FIFO, a device, a socket or a folder fails at once, naming
// the file and what it is, as does a larger file, naming the bound. A file standing where a folder should be is a
// failure, not absence. Throws ReadFailure.
std::optional<std::string> read_whole(const std::filesystem::path& file);

// Creates the folder when missing, writes `text` to a new file beside `file` (mode 0600), flushes it to
// disk and renames it over `file`: readers see the old or the new content, never a mix. Throws tarnwick::Error.
void replace_atomically(const std::filesystem::path& file, std::string_view text);

// Takes an exclusive flock on `fd`, the descriptor of `lock_file`, waiting for another holder until `deadline`:
// false when it still holds it then. The wait ends at once when the call is cancelled (throwing, as does any other
// failure, which names `lock_file`).
bool wait_for_flock(int fd, const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point deadline);

// Exclusive flock on `lock_file` (created with mode 0600, folder included; opened read-only where this user may
// not write it, as flock needs no more) for the object's life, once `held`: another holder is waited for until
// `deadline`, and no longer. Where the system refuses this user both (no right to the folder or the file, a
// read-only file system, no room for a new file), nothing is held and `unavailable` says why; any other failure
// throws tarnwick::Error, as does a cancelled call's wait.
class Lock {
public:
    Lock(const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point deadline);
    ~Lock();
    bool held() const noexcept { return fd_ >= 0; }
    // The system's error text for making the lock file, when it can be neither made nor opened.
    const std::optional<std::string>& unavailable() const noexcept { return unavailable_; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
    std::optional<std::string> unavailable_;
};

}  // namespace kel_client::store_file
