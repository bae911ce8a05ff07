#include "kel-client/src/kept_logins.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "kel-client/src/url_resolve.hpp"

namespace kel_client::kept_logins {
namespace {

struct Entry {
    Kept kept;
    std::string reason;  // why the last write failed
};

using Key = std::pair<std::string, std::string>;  // keys.json, host key

struct Logins {
    std::mutex mutex;
    std::map<Key, Entry> entries;
};

Logins& logins() {
    // Never destroyed: a refresh may still end while static objects are destroyed.
    static Logins* instance = new Logins();
    return *instance;
}

Key key_of(const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    return {keys_file.string(), std::string(host_name(url))};
}

// The reason is news when it is not the one last told.
bool note_reason(Entry& entry, const std::string& reason) {
    if (entry.reason == reason) return false;
    entry.reason = reason;
    return true;
}

}  // namespace

void put_tokens(OAuthLogin& to, const OAuthLogin& from) {
    to.token = from.token;
    to.refresh_token = from.refresh_token;
    to.expires_at = from.expires_at;
}

bool use(KeyInfo& store, const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    Logins& l = logins();
    std::lock_guard lock(l.mutex);
    if (l.entries.empty()) return false;
    const auto it = l.entries.find(key_of(keys_file, url));
    if (it == l.entries.end()) return false;
    LoginInfo* login = store.get_login(url);
    OAuthLogin* stored = login ? std::get_if<OAuthLogin>(login) : nullptr;
    const Kept& kept = it->second.kept;
    // Only this process has the kept tokens, so a store that holds them is a stand-in.
    if (stored && stored->refresh_token == kept.login.refresh_token) return true;
    if (!stored || stored->refresh_token != kept.stored_refresh_token) {
        l.entries.erase(it);
        return false;
    }
    put_tokens(*stored, kept.login);
    return true;
}

std::optional<KeyInfo> stand_in(const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    const auto kept = find(keys_file, url);
    if (!kept) return std::nullopt;
    KeyInfo store;
    store.hosts.emplace(std::string(host_name(url)), kept->login);
    return store;
}

bool keep(const std::filesystem::path& keys_file, const tarnwick::url::Url& url, const std::string& sent_refresh_token,
          const OAuthLogin& refreshed, const std::string& reason) {
    Logins& l = logins();
    std::lock_guard lock(l.mutex);
    const auto [it, added] = l.entries.try_emplace(key_of(keys_file, url));
    Kept& kept = it->second.kept;
    // A kept login refreshed in turn leaves the file holding the refresh token that the first one replaced.
    const bool anew = added || kept.login.refresh_token != sent_refresh_token;
    if (anew) kept.stored_refresh_token = sent_refresh_token;
    kept.login = refreshed;
    return note_reason(it->second, reason) || anew;
}

std::optional<Kept> find(const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    Logins& l = logins();
    std::lock_guard lock(l.mutex);
    const auto it = l.entries.find(key_of(keys_file, url));
    if (it == l.entries.end()) return std::nullopt;
    return it->second.kept;
}

bool failed_again(const std::filesystem::path& keys_file, const tarnwick::url::Url& url, const std::string& reason) {
    Logins& l = logins();
    std::lock_guard lock(l.mutex);
    const auto it = l.entries.find(key_of(keys_file, url));
    return it != l.entries.end() && note_reason(it->second, reason);
}

bool forget(const std::filesystem::path& keys_file, const tarnwick::url::Url& url) {
    Logins& l = logins();
    std::lock_guard lock(l.mutex);
    return l.entries.erase(key_of(keys_file, url)) > 0;
}

}  // namespace kel_client::kept_logins
