/*
 * KeyInfo's members: load and save use the keys file of the default environment, lookups go by the
 * URL's host key, and get_api passes this store and an environment built on the transport to the
 * free get_api.
 */
#include "kel-client/src/keys.hpp"

#include "forgejo/client.hpp"
#include "kel-client/src/refresh.hpp"

namespace kel_client {

KeyInfo KeyInfo::load() { return load_store(default_env({}).keys_file); }

void KeyInfo::save() const { save_store(*this, default_env({}).keys_file); }

LoginInfo* KeyInfo::get_login(const tarnwick::url::Url& url) {
    const auto it = hosts.find(std::string(host_name(url)));
    return it == hosts.end() ? nullptr : &it->second;
}

std::optional<std::string> KeyInfo::host_token(const tarnwick::url::Url& url) const {
    const auto it = hosts.find(std::string(host_name(url)));
    if (it == hosts.end()) return std::nullopt;
    // std::visit takes the token from whichever login kind is held, since both have one.
    return std::visit([](const auto& login) { return login.token; }, it->second);
}

forgejo::Client KeyInfo::get_api(const tarnwick::url::Url& url) { return get_api(url, tarnwick::net::send); }

forgejo::Client KeyInfo::get_api(const tarnwick::url::Url& url, const Transport& transport) {
    return kel_client::get_api(*this, url, default_env(transport));
}

}  // namespace kel_client
