// The Forgejo client of one tool call, from a fresh read of the credential store.
#include <exception>
#include <optional>

#include "forgejo/client.hpp"
#include "kel-client/src/keys.hpp"
#include "kel-client/src/refresh.hpp"
#include "server/forgejo_server.hpp"
#include "server/results.hpp"

namespace tarnwick::server {

forgejo::Client ForgejoServer::api() const {
    kel_client::KeyInfo keys;
    return api(keys);
}

forgejo::Client ForgejoServer::api(kel_client::KeyInfo& keys) const {
    try {
        // As KeyInfo::load and get_api find it, looked up once for both.
        std::optional<kel_client::AccessEnv> found_now;
        const kel_client::AccessEnv& env = store_env_ ? *store_env_ : found_now.emplace(kel_client::default_env(net::send));
        keys = kel_client::load_store(env.keys_file, host_);
        return kel_client::get_api(keys, host_, env);
    } catch (const std::exception& e) {
        throw internal(e);
    }
}

}  // namespace tarnwick::server
