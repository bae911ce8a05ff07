#include "serve.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "http/connections.hpp"
#include "http/serve.hpp"
#include "mcp/stdio.hpp"
#include "mcp/warm_pool.hpp"
#include "server/forgejo_server.hpp"
#include "support/core/descriptors.hpp"
#include "support/core/error.hpp"
#include "support/core/texts/start_warnings.hpp"
#include "support/log/log.hpp"
#include "support/platform/platform.hpp"
#include "start_warnings.hpp"
#include "support/platform/memory.hpp"
#include "support/url/url.hpp"
#include "tiers.hpp"

namespace tarnwick {

namespace {

// Shares the descriptors out and tells how, at debug level; below the floor, refuses to serve.
descriptors::Plan plan_descriptors(bool http) {
    const auto limit = platform::raise_descriptor_limit();
    const descriptors::Plan plan =
        http ? descriptors::plan_http(limit, std::max(1u, std::thread::hardware_concurrency()), http::max_waiting)
             : descriptors::plan_stdio(limit);
    log::debug("tarnwick", "descriptor budget",
               {{"limit", plan.limit ? std::to_string(*plan.limit) : std::string("none")},
                {"event_loops", std::to_string(plan.event_loops)},
                {"connections", std::to_string(plan.connections)},
                {"waiting", std::to_string(plan.admitting)},
                {"calls", descriptors::calls_text(plan)},
                {"idle_handle_sets", std::to_string(descriptors::idle_handle_sets_kept())},
                {"at_once", descriptors::at_once_text(plan)}});
    if (plan.limit && *plan.limit < plan.floor)
        throw Error(fmt::format(fmt::runtime(texts::start_warnings::below_descriptor_floor), *plan.limit, plan.floor,
                                http ? "HTTP" : "stdio"));
    descriptors::calls().reset(plan.calls);
    return plan;
}

}  // namespace

void serve(const ServeArgs& args) {
    log::setup();
    platform::give_back_large_blocks();
    const auto [allow_edit, allow_delete] = resolve_policy(args);
    auto server = std::make_shared<const server::ForgejoServer>(
        server::ForgejoServer::from_env_with_policy(allow_edit, allow_delete));
    log::info("tarnwick", "write policy", {{"edit", log::boolean(allow_edit)}, {"delete", log::boolean(allow_delete)}});
    warn_default_host(server->host());
    warn_no_scheme(server->host());
    warn_api_path(server->host());
    warn_repository_path(server->host());

    if (http_transport_selected()) {
        http::serve_http(server, plan_descriptors(true));
        return;
    }
    warn_stdio_fallback();
    plan_descriptors(false);

    log::info("tarnwick", "starting tarnwick on stdio", {{"host", url::redacted(server->host().href())}});
    // Tool calls wait on Forgejo: they run on a pool of their own, which also takes over the reading once
    // the first call came, so the session reads on while calls wait.
    // The calls, and the reading once they started; each within the calls' descriptors.
    mcp::WarmPool blocking(mcp::blocking_pool_size() + 1, &descriptors::calls());
    blocking.log_size();
    try {
        mcp::serve_stdio(server, blocking);
    } catch (...) {
        blocking.join();
        throw;
    }
    blocking.join();
}

}  // namespace tarnwick
