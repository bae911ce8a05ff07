// Refreshed logins that keys.json could not take. The refresh token they replaced may be spent at Forgejo, so the
// process keeps them, by file and host key, in place of the stored login while the file still holds that refresh
// token; another writer's login for the host key wins, and a write that succeeds ends the keeping. One entry per
// file and host key at most, and a server uses one of each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kel-client/src/keys.hpp"

namespace kel_client::kept_logins {

// Copies the new token fields of `from` into `to`; its name stays.
void put_tokens(OAuthLogin& to, const OAuthLogin& from);

// Puts the login kept for `url` into `store`, as read from `keys_file`, when the store's login for it still holds
// the refresh token that the kept one replaced, and forgets the kept one when it holds another. True when `store`
// holds a kept login now (a stand_in holds it already).
bool use(KeyInfo& store, const std::filesystem::path& keys_file, const tarnwick::url::Url& url);

// The login kept for `url`, alone in a store, to serve in place of a `keys_file` that cannot be read; nothing else of
// the file is known, so such a store is never written back.
std::optional<KeyInfo> stand_in(const std::filesystem::path& keys_file, const tarnwick::url::Url& url);

// `refreshed` could not be written for `reason` after `sent_refresh_token` went to the token endpoint. True when
// that is news for the log: a login kept anew, or a write that failed for another reason than the last one.
bool keep(const std::filesystem::path& keys_file, const tarnwick::url::Url& url, const std::string& sent_refresh_token,
          const OAuthLogin& refreshed, const std::string& reason);

// What writing a kept login takes: the refresh token the file holds in its place, and the login.
struct Kept {
    std::string stored_refresh_token;
    OAuthLogin login;
};
std::optional<Kept> find(const std::filesystem::path& keys_file, const tarnwick::url::Url& url);

// Writing the kept login failed again, for `reason`; true when that is news for the log, as with `keep`.
bool failed_again(const std::filesystem::path& keys_file, const tarnwick::url::Url& url, const std::string& reason);

// keys.json holds a login for `url` that makes the kept one needless: written at last, or another writer's. True
// when one was kept.
bool forget(const std::filesystem::path& keys_file, const tarnwick::url::Url& url);

}  // namespace kel_client::kept_logins
