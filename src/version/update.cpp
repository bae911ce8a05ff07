#include "version/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/version.hpp"
#include "support/log/log.hpp"
#include "support/net/http_client.hpp"
#include "support/platform/platform.hpp"
#include "support/url/url.hpp"
#include "tarnwick/build_info.hpp"
#include "version/checksum.hpp"
#include "version/registry.hpp"
#include "version/unicode.hpp"

namespace tarnwick::version::update {

namespace fs = std::filesystem;
namespace txt = texts::version;

std::string choose_base(const std::optional<std::string>& url, std::string_view fallback) {
    if (url && !unicode::is_blank(*url)) return *url;
    return std::string(fallback);
}

fs::path staging_path(const fs::path& exe) {
    fs::path out = exe;
    out.replace_extension(txt::staging_extension);
    return out;
}

// Named after this process, so a file of the user's called like a backup is never taken for ours.
fs::path backup_path(const fs::path& exe) {
    return fs::path(exe.string() + std::string(txt::backup_suffix) + std::to_string(::getpid()));
}

std::string new_version_text(std::string_view banner) {
    if (banner.starts_with(txt::banner_prefix)) banner.remove_prefix(txt::banner_prefix.size());
    return std::string(banner);
}

namespace {

// Makes `line` the message of a failure from a lower layer, whatever it threw.
[[noreturn]] void fail_with(std::string line, const std::exception& cause) {
    if (const auto* error = dynamic_cast<const Error*>(&cause)) throw error->context(std::move(line));
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&cause))
        throw Error(std::move(line)).caused_by(os_error_text(fs_error->code().value()));
    throw Error(std::move(line)).caused_by(cause.what());
}

std::uint64_t nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string for_url(const std::string& url) { return std::string(txt::status_for_url) + url::redacted(url) + ")"; }

std::string status_error(long status, const std::string& url) {
    std::string_view kind = txt::status_other;
    if (status >= 100 && status <= 199) kind = txt::status_informational;
    if (status >= 300 && status <= 399) kind = txt::status_redirection;
    if (status >= 400 && status <= 499) kind = txt::status_client_error;
    if (status >= 500 && status <= 599) kind = txt::status_server_error;
    return std::string(kind) + status_text(status) + ")" + for_url(url);
}

// Only a 2xx answer with a body is a build; anything else would install an error page or nothing.
std::string download(const std::string& url) {
    const std::string shown = url::redacted(url);
    net::Response response =
        fetch("GET", url, std::string(txt::get_failed) + shown, std::string(txt::read_body_failed) + shown);
    const std::string line = std::string(txt::download_failed) + shown;
    if (response.status < 200 || response.status > 299) throw Error(line).caused_by(status_error(response.status, url));
    if (response.body.empty()) {
        throw Error(line).caused_by(std::string(txt::empty_body) + status_text(response.status) + ")" + for_url(url));
    }
    return std::move(response.body);
}

// The staging file gets the executable's mode, so the swapped-in build runs like the old one.
void write_staging(const fs::path& staging, std::string_view bytes, fs::perms mode) {
    const std::string line = std::string(txt::write_failed) + staging.string();
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(line).caused_by(os_error_text(errno));
    int failure = 0;
    std::size_t written = 0;
    while (failure == 0 && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) failure = errno;
        if (n > 0) written += static_cast<std::size_t>(n);
    }
    if (failure == 0 && ::fchmod(fd, static_cast<mode_t>(mode & fs::perms::mask)) != 0) failure = errno;
    // On disk before the rename, so a power cut cannot leave an empty executable in the old one's place.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) throw Error(line).caused_by(os_error_text(failure));
}

// A second name for the running build, so it can be put back if the new one fails. A file that
// already has that name is not ours and stays as it is.
void keep_previous(const fs::path& exe, const fs::path& backup) {
    std::error_code failed;
    fs::create_hard_link(exe, backup, failed);
    if (!failed) return;
    if (failed != std::errc::file_exists) {
        failed.clear();
        fs::copy_file(exe, backup, fs::copy_options::none, failed);
        if (!failed) return;
    }
    const std::string line = std::string(txt::keep_previous_failed) + backup.string();
    throw Error(line).caused_by(os_error_text(failed.value()));
}

// Swaps the verified build in and smoke-tests it; the previous build goes back if the test fails.
std::string install(const fs::path& exe, std::string_view bytes) {
    const fs::path staging = staging_path(exe);
    std::error_code mode_error;
    const fs::perms mode = fs::status(exe, mode_error).permissions();
    write_staging(staging, bytes, mode_error ? fs::perms::owner_all : mode);

    const fs::path backup = backup_path(exe);
    std::error_code ignored;
    try {
        keep_previous(exe, backup);
    } catch (const Error&) {
        fs::remove(staging, ignored);
        throw;
    }
    try {
        platform::replace_file(staging, exe);
    } catch (const std::exception& error) {
        fs::remove(backup, ignored);
        fail_with(std::string(txt::swap) + staging.string() + std::string(txt::swap_into_place) + exe.string(), error);
    }
    fs::remove(staging, ignored);  // gone already where the swap is a rename

    std::string banner;
    try {
        banner = verify_installed_binary(exe);
    } catch (const Error& smoke) {
        std::string line = std::string(txt::smoke_failed) + exe.string() + std::string(txt::smoke_failed_close);
        try {
            platform::replace_file(backup, exe);
        } catch (const std::exception& restore) {
            Error report = smoke.context(line + std::string(txt::smoke_not_restored) + backup.string());
            if (const auto* error = dynamic_cast<const Error*>(&restore)) report.caused_by(one_line(*error));
            else report.caused_by(restore.what());
            throw report;
        }
        throw smoke.context(line + std::string(txt::smoke_restored));
    }
    fs::remove(backup, ignored);

    return banner;
}

void print(std::string_view line) { std::cout << line << '\n' << std::flush; }

}  // namespace

void check_writable(const fs::path& folder) {
    const std::string name = std::string(txt::probe_prefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(nanos_since_epoch());
    const fs::path probe = folder / name;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int code = errno;
        if (code == EACCES || code == EPERM)
            throw Error(std::string(txt::permission_denied) + folder.string() + std::string(txt::permission_denied_hint));
        throw Error(std::string(txt::probe_failed) + folder.string()).caused_by(os_error_text(code));
    }
    (void)::unlink(probe.c_str());  // a probe left behind is harmless and empty
    ::close(fd);
}

void run(const UpdateArgs& args) {
    const std::string base = choose_base(args.url, build::default_update_url);
    const std::string artifact = artifact_name_for(base);
    const std::string url = build_download_url(base, artifact);

    fs::path exe;
    try {
        exe = platform::current_exe();
    } catch (const std::exception& error) {
        fail_with(std::string(txt::locate_binary), error);
    }
    const fs::path folder = exe.parent_path();
    if (folder.empty()) throw Error(std::string(txt::current_binary) + exe.string() + std::string(txt::no_parent_dir));
    check_writable(folder);

    print(std::string(txt::updating_from) + url);
    if (args.dry_run) {
        print(txt::dry_run);
        return;
    }
    if (!args.force) {
        try {
            const RemoteFreshness freshness = fetch_remote_freshness(url);
            if (freshness.remote && !freshness.newer) {
                print(std::string(txt::already_up_to_date) + std::string(build::build_date) +
                      std::string(txt::already_up_to_date_close));
                return;
            }
        } catch (const Error& error) {
            // The date only saves a download; without it the update goes ahead.
            log::debug(txt::log_target, std::string(txt::freshness_failed) + one_line(error));
        }
    }

    const std::string bytes = download(url);
    verify_checksum(url, bytes);

    const std::string banner = install(exe, bytes);
    print(std::string(txt::updated) + exe.string());
    print(std::string(txt::updated_from) + std::string(build::long_version));
    print(std::string(txt::updated_to) + new_version_text(banner));
}

}  // namespace tarnwick::version::update
