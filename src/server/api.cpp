// The Forgejo client of one tool call, from a fresh read of the credential store.
#include <exception>

#include "forgejo/client.hpp"
#include "kel-client/src/keys.hpp"
#include "server/forgejo_server.hpp"
#include "server/results.hpp"

namespace tarnwick::server {

forgejo::Client ForgejoServer::api() const {
    try {
        kel_client::KeyInfo keys = kel_client::KeyInfo::load();
        return keys.get_api(host_);
    } catch (const std::exception& e) {
        throw internal(e);
    }
}

}  // namespace tarnwick::server
