#include "kel-client/src/store_notices.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/core/texts/credentials.hpp"
#include "support/log/log.hpp"

namespace kel_client {
namespace {

namespace txt = tarnwick::texts::credentials;
namespace log = tarnwick::log;

// What was already warned about: the store is read on every call.
struct Warned {
    std::mutex mutex;
    std::set<std::string> host_keys, files;
};

bool first_time(std::set<std::string> Warned::*which, std::string key) {
    // Never destroyed: a pool thread may still load a store while static objects are destroyed.
    static Warned* warned = new Warned();
    std::lock_guard lock(warned->mutex);
    return (warned->*which).insert(std::move(key)).second;
}

// A long store is not copied into one line whole.
constexpr std::size_t shown_hosts = 16;

std::string host_list(const KeyInfo& store) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& [key, login] : store.hosts) {
        if (n == shown_hosts) {
            out += fmt::format(", ... {} more", store.hosts.size() - shown_hosts);
            break;
        }
        if (n++ > 0) out += ", ";
        out += log::quoted(key);
    }
    return out + "]";
}

}  // namespace

void warn_no_login(const KeyInfo& store, std::string_view host_key,
                   const std::optional<std::filesystem::path>& keys_file) {
    if (!first_time(&Warned::host_keys, std::string(host_key))) return;
    log::warn(txt::log_target, txt::no_login,
              {{"host_key", log::quoted(host_key)},
               {"file", keys_file ? log::quoted(keys_file->string()) : std::string(txt::no_file)},
               {"file_hosts", host_list(store)}});
}

void warn_if_open_to_others(const std::filesystem::path& keys_file) {
    struct stat info {};
    if (::stat(keys_file.c_str(), &info) != 0 || (info.st_mode & 077) == 0) return;
    if (!first_time(&Warned::files, keys_file.string())) return;
    log::warn(txt::log_target, txt::open_to_others,
              {{"file", log::quoted(keys_file.string())}, {"mode", fmt::format("{:04o}", info.st_mode & 07777)}});
}

void warn_rewritten_from_earlier_copy(const std::filesystem::path& keys_file, std::string_view reason) {
    log::warn(txt::log_target, txt::rewritten_from_earlier_copy,
              {{"file", log::quoted(keys_file.string())}, {"error", log::quoted(reason)}});
}

}  // namespace kel_client
