// File work of the credential store: whole-file reads, atomic replacement, and the advisory lock
// that serialises refreshes between processes sharing keys.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kel_client::store_file {

// The file's bytes; nullopt when it (or a folder on its path) does not exist. A file standing where a
// folder should be is a failure, not absence. Throws tarnwick::Error.
std::optional<std::string> read_whole(const std::filesystem::path& file);

// Creates the folder when missing, writes `text` to a new file beside `file` (mode 0600), flushes it to
// disk and renames it over `file`: readers see the old or the new content, never a mix. Throws tarnwick::Error.
void replace_atomically(const std::filesystem::path& file, std::string_view text);

// Exclusive flock on `lock_file` (created with mode 0600, folder included) for the object's life, once
// `held`: another holder is waited for until `deadline`, and no longer. A cancelled call stops waiting
// (tarnwick::Error).
class Lock {
public:
    Lock(const std::filesystem::path& lock_file, std::chrono::steady_clock::time_point deadline);
    ~Lock();
    bool held() const noexcept { return fd_ >= 0; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kel_client::store_file
