// What differs between operating systems, behind one small layer: per-user application folders,
// the temporary folder, files made up when read, the running executable's path and its replacement, console colour,
// waiting on a word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// Per-user folders of an application identified by qualifier, organisation and name.
// Linux: $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config), then the name.
struct AppId { std::string qualifier, organisation, name; };
std::optional<std::filesystem::path> data_dir(const AppId& app);
std::optional<std::filesystem::path> config_dir(const AppId& app);
// True when both folders come from the environment alone, which the process never changes; false when either
// is looked up in the password database, which may change while it runs.
bool user_dirs_from_environment();

std::filesystem::path temp_dir();

// True when `fd` is a file that the kernel makes up as it is read (proc, sys and file systems of their kind),
// whose size says nothing of what a read gives.
bool made_when_read(int fd);

// Path of the running executable.
std::filesystem::path current_exe();

// Atomically puts `staged` in the place of `target` (same folder).
void replace_file(const std::filesystem::path& staged, const std::filesystem::path& target);

// Raises the soft limit of open descriptors to the hard one, as servers do; gives the limit then in force,
// nullopt when the system sets none.
std::optional<std::size_t> raise_descriptor_limit();

// Ignores SIGPIPE so a vanished peer shows as a failed write, not death by signal.
void ignore_broken_pipe();

// Ignores SIGXFSZ so a write past the file size limit (ulimit -f, a service's LimitFSIZE) fails with EFBIG, failing
// the one call that made it rather than ending the process.
void ignore_file_size_limit();

// Opens /dev/null on whichever of standard input, output and error the process was started without, so the
// next file or socket it opens is not taken for one of them. Call before anything else opens a descriptor.
void fill_standard_descriptors();

// Lets the console show colour escape codes (no-op where they always work).
void enable_console_colour();

// Sleeps while `word` holds `expected`, until wake_one on it; may also return early, so callers check
// the word again. Unlike a condition variable it needs no mutex taken again on waking.
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected);
void wake_one(std::atomic<std::uint32_t>& word);
// Tells the processor that the thread is waiting in a loop.
void spin_pause() noexcept;

}  // namespace tarnwick::platform
