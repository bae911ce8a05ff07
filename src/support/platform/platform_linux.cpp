// The Linux side of the platform layer; a Windows build would bring its own file in place of this one.
#include "support/platform/platform.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <linux/futex.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/platform.hpp"
#include "support/core/texts/start_warnings.hpp"
#include "support/core/utf8.hpp"
#include "support/log/log.hpp"
#include "support/log/once.hpp"

namespace tarnwick::platform {

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
    auto value = env(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_from_password_database() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    return home_from_password_database();
}

// The base directory rules ignore a relative value; said once, as the variable does not change while the process runs.
void warn_relative_xdg(const char* xdg_variable, const std::string& value,
                       const std::optional<std::filesystem::path>& used) {
    namespace txt = texts::platform;
    namespace start = texts::start_warnings;
    if (!log::first_time("relative XDG folder", xdg_variable)) return;
    log::warn(start::log_target, fmt::format(fmt::runtime(txt::relative_xdg), xdg_variable),
              {{"value", well_formed_utf8(value) ? log::quoted(value) : std::string(start::not_utf8)},
               {"used", used ? log::quoted(used->string()) : std::string(txt::no_folder)}});
}

// Per-user folder: the absolute XDG variable, else the fallback under the home folder, then the name.
std::optional<std::filesystem::path> user_dir(const char* xdg_variable, const char* home_relative,
                                              const AppId& app) {
    auto base = absolute_env(xdg_variable);
    if (!base) {
        auto home = home_dir();
        if (home) base = *home / home_relative;
        if (auto value = env(xdg_variable); value && !value->empty()) warn_relative_xdg(xdg_variable, *value, base);
        if (!base) return std::nullopt;
    }
    std::string folder;
    for (char c : app.name) {
        if (c == ' ') continue;
        folder += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return *base / folder;
}

Error os_error(int number) { return Error(os_error_text(number)); }

}  // namespace

std::optional<std::filesystem::path> data_dir(const AppId& app) {
    return user_dir("XDG_DATA_HOME", ".local/share", app);
}

std::optional<std::filesystem::path> config_dir(const AppId& app) {
    return user_dir("XDG_CONFIG_HOME", ".config", app);
}

bool user_dirs_from_environment() {
    return absolute_env("HOME") || (absolute_env("XDG_DATA_HOME") && absolute_env("XDG_CONFIG_HOME"));
}

std::filesystem::path temp_dir() {
    auto value = env("TMPDIR");
    if (value && !value->empty()) return std::filesystem::path(*value);
    return "/tmp";
}

// configfs keeps its magic number out of the kernel's public headers.
constexpr unsigned long configfs_magic = 0x62656570;

bool made_when_read(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case configfs_magic:
        return true;
    default:
        return false;
    }
}

std::filesystem::path current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw os_error(ec.value());
    return path;
}

void replace_file(const std::filesystem::path& staged, const std::filesystem::path& target) {
    if (std::rename(staged.c_str(), target.c_str()) != 0) throw os_error(errno);
}

std::optional<std::size_t> raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Refused (a hard limit the kernel does not take): the soft limit stays what it was.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

void ignore_signal(int number) {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

}  // namespace

void ignore_broken_pipe() { ignore_signal(SIGPIPE); }

void ignore_file_size_limit() { ignore_signal(SIGXFSZ); }

void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one; should the open fail, nothing better is left to do.
        const int opened = open("/dev/null", O_RDWR);
        if (opened > 2) close(opened);
    }
}

void enable_console_colour() {}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    // Returns at once when the word no longer holds `expected`; interrupted or woken, the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake_one(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace tarnwick::platform
