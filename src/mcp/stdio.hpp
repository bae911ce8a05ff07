// The stdio transport: one MCP session over standard input and output, one JSON-RPC message per line.
#pragma once

#include <memory>

#include "mcp/session.hpp"

namespace tarnwick::mcp {

class WarmPool;

// Serves until the client closes standard input, then waits for the tool calls still running. Tool calls,
// and the reading of the input once a call came and a thread could take it, run on `pool`, which needs one thread
// for the reading beyond those of the calls; a call that gets no thread is answered with the system's error. Throws
// Error when the input closes before the session's initialization is done, or when no thread can watch the input.
void serve_stdio(std::shared_ptr<const server::ForgejoServer> server, WarmPool& pool, int in_fd = 0, int out_fd = 1);

}  // namespace tarnwick::mcp
