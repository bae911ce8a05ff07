// The streamable HTTP transport at /mcp, behind a bearer token.
#pragma once

#include <memory>

#include "support/core/descriptors.hpp"

#include "server/forgejo_server.hpp"

namespace tarnwick::http {

// Reads MCP_HTTP_TOKEN and MCP_HTTP_ADDR, binds, serves until SIGINT or SIGTERM, then shuts down
// gracefully and returns. Throws Error for the start-up refusals, a failed bind or a server failure.
// `plan`: how the descriptors are shared among the connection cap, the event loops and the tool calls, whose
// budget (descriptors::calls()) is set to it already.
void serve_http(std::shared_ptr<const server::ForgejoServer> prototype, const descriptors::Plan& plan);

}  // namespace tarnwick::http
