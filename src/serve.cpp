#include "serve.hpp"

#include <memory>

#include "http/serve.hpp"
#include "mcp/stdio.hpp"
#include "mcp/warm_pool.hpp"
#include "server/forgejo_server.hpp"
#include "support/log/log.hpp"
#include "start_warnings.hpp"
#include "support/platform/memory.hpp"
#include "tiers.hpp"

namespace tarnwick {

void serve(const ServeArgs& args) {
    log::setup();
    platform::give_back_large_blocks();
    const auto [allow_edit, allow_delete] = resolve_policy(args);
    auto server = std::make_shared<const server::ForgejoServer>(
        server::ForgejoServer::from_env_with_policy(allow_edit, allow_delete));
    log::info("tarnwick", "write policy", {{"edit", log::boolean(allow_edit)}, {"delete", log::boolean(allow_delete)}});
    warn_no_scheme(server->host());
    warn_api_path(server->host());

    if (http_transport_selected()) {
        http::serve_http(server);
        return;
    }
    warn_stdio_fallback();

    log::info("tarnwick", "starting tarnwick on stdio", {{"host", server->host().without_credentials()}});
    // Tool calls wait on Forgejo: they run on a pool of their own, which also takes over the reading once
    // the first call came, so the session reads on while calls wait.
    mcp::WarmPool blocking(mcp::blocking_pool_size() + 1);  // the calls, and the reading once they started
    try {
        mcp::serve_stdio(server, blocking);
    } catch (...) {
        blocking.join();
        throw;
    }
    blocking.join();
}

}  // namespace tarnwick
