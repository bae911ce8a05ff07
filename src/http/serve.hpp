// The streamable HTTP transport at /mcp, behind a bearer token.
#pragma once

#include <memory>

#include "server/forgejo_server.hpp"

namespace tarnwick::http {

// Reads MCP_HTTP_TOKEN and MCP_HTTP_ADDR, binds, serves until SIGINT or SIGTERM, then shuts down
// gracefully and returns. Throws Error for the start-up refusals, a failed bind or a server failure.
void serve_http(std::shared_ptr<const server::ForgejoServer> prototype);

}  // namespace tarnwick::http
