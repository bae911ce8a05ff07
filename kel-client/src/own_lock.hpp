// The lock of this user's own through which the processes of this server take turns to refresh the logins of one
// keys.json where keys.json.lock cannot be had: a file named after keys.json's canonical path (mode 0600), made and
// opened without following a link, in the user's runtime folder ($XDG_RUNTIME_DIR when it is absolute and a folder
// of this user's that no one else may write, else /run/user/<uid> when that is one), else in "tarnwick-<uid>", a
// folder of this user's own (mode 0700) in the temporary folder ($TMPDIR when absolute, else /tmp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kel_client::own_lock {

// The lock file's name for `keys_file`: the same for every path that leads to the same file.
std::string file_name(const std::filesystem::path& keys_file);

// Exclusive flock on that file for the object's life, once `held`: another holder is waited for until `deadline`,
// and no longer. Where the file cannot be made there (a link or another user's folder or file in the way, no
// right, no room), nothing is held and `unavailable` says why; a shortage of the moment (descriptors, memory)
// throws tarnwick::Error, as does a cancelled call's wait. The holder removes the file as it lets go, so that none
// is left behind; one who then finds the file gone or replaced under its lock takes the new one.
class Lock {
public:
    Lock(const std::filesystem::path& keys_file, std::chrono::steady_clock::time_point deadline);
    ~Lock();
    bool held() const noexcept { return fd_ >= 0; }
    // The lock file (where it was to be made, when it cannot be).
    const std::filesystem::path& file() const noexcept { return file_; }
    const std::optional<std::string>& unavailable() const noexcept { return unavailable_; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    void take(int folder, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::filesystem::path file_;
    dev_t folder_device_ = 0;
    ino_t folder_inode_ = 0;
    std::optional<std::string> unavailable_;
};

}  // namespace kel_client::own_lock
