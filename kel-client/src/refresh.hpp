// Client construction and OAuth refresh with every outside dependency explicit: where the store and
// the client ids live, what sends requests and what tells the time. KeyInfo's members use the defaults.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "forgejo/client.hpp"
#include "kel-client/src/keys.hpp"

namespace kel_client {

using Clock = std::function<tarnwick::time::OffsetDateTime()>;

struct AccessEnv {
    std::optional<std::filesystem::path> keys_file;        // nullopt: no per-user data folder
    std::optional<std::filesystem::path> client_ids_file;  // nullopt: no per-user configuration folder
    Transport transport;
    Clock now;
};

// The per-user locations, the given transport and the system clock.
AccessEnv default_env(Transport transport);

KeyInfo load_store(const std::optional<std::filesystem::path>& keys_file);
// The store for calls to `url`: as above, but where keys.json cannot be read or parsed while this process keeps a
// login for `url` (one the file could not take), that login alone, which then serves the calls.
KeyInfo load_store(const std::optional<std::filesystem::path>& keys_file, const tarnwick::url::Url& url);
void save_store(const KeyInfo& store, const std::optional<std::filesystem::path>& keys_file);

// An OAuth login whose expiry has come (now >= expires_at); Application logins never expire.
bool needs_refresh(const LoginInfo& login, const tarnwick::time::OffsetDateTime& now);

// Exchanges the refresh token at the instance's token endpoint and updates the login in place.
void refresh_oauth(OAuthLogin& login, const tarnwick::url::Url& url, const std::string& client_id,
                   const Transport& transport, const Clock& now);

// The token endpoint of an instance: its base path taken as a folder, query and fragment dropped.
tarnwick::url::Url token_endpoint(const tarnwick::url::Url& url);

forgejo::Client get_api(KeyInfo& store, const tarnwick::url::Url& url, const AccessEnv& env);

// Waits until the token exchanges still under way (those of cancelled calls included) have written their tokens
// and their threads are gone, for one refresh's time at most; false, said in a warning, when one still runs then.
bool finish_refreshes() noexcept;

}  // namespace kel_client
