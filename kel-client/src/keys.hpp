// The companion tool's credential store (keys.json): the logins by host key, reading, writing, and the
// Forgejo client built from the login of one instance (refreshing an expired OAuth login first).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "forgejo/client.hpp"
#include "kel-client/src/url_resolve.hpp"
#include "support/time/time.hpp"
#include "support/url/url.hpp"

namespace kel_client {

struct ApplicationLogin {
    std::string name, token;
};

struct OAuthLogin {
    std::string name, token, refresh_token;
    tarnwick::time::OffsetDateTime expires_at;
};

using LoginInfo = std::variant<ApplicationLogin, OAuthLogin>;

// What sends HTTP requests; tests pass a fake one.
using Transport = forgejo::Client::Transport;

struct KeyInfo {
    std::map<std::string, LoginInfo> hosts;
    std::map<std::string, std::string> aliases;
    std::set<std::string> default_ssh;

    // Reads keys.json from the per-user data folder. A missing file gives the empty store and one notice
    // on standard error. Throws tarnwick::Error (code -32603).
    static KeyInfo load();
    // Replaces keys.json atomically with this store. Throws tarnwick::Error (code -32603).
    void save() const;

    // The login filed under the host key of `url` (exact comparison), or null.
    LoginInfo* get_login(const tarnwick::url::Url& url);
    // The token of that login, whatever its kind; checks no expiry.
    std::optional<std::string> host_token(const tarnwick::url::Url& url) const;

    // Client for `url` with the login's token (none without a login). An expired OAuth login is refreshed
    // under the store's lock and its new tokens saved into the file as it is then, or kept in memory when the file
    // cannot take them; afterwards this object holds that content, with the login the client uses.
    forgejo::Client get_api(const tarnwick::url::Url& url);
    forgejo::Client get_api(const tarnwick::url::Url& url, const Transport& transport);
};

}  // namespace kel_client
