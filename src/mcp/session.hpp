// One server-side MCP session: JSON-RPC routing of initialize, ping, the framework defaults,
// tools/list and tools/call. Transport-agnostic: a transport feeds it one message at a time and
// writes whatever it replies. Tool calls are handed to the blocking pool through `spawn`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/forgejo_server.hpp"
#include "support/net/cancel.hpp"

namespace tarnwick::mcp {

// Runs a piece of blocking work somewhere else (the blocking pool); tests and the fuzzer run it inline.
using Spawn = std::function<void(std::function<void()>)>;
// Threads of the pool that Spawn posts to on both transports: its calls mostly wait on Forgejo.
unsigned blocking_pool_size();
// Receives one serialized JSON-RPC message (compact, no line end). May be called from a pool thread.
// An empty text means the request gets no answer (it was cancelled): what waits for one ends without it.
using Reply = std::function<void(std::string)>;

enum class MessageKind { request, notification, response, invalid };
MessageKind classify(const nlohmann::json& message);

class Session {
public:
    enum class State { awaiting_initialize, awaiting_initialized, running, failed };

    Session(std::shared_ptr<const server::ForgejoServer> server, Spawn spawn);

    // Handles one message already parsed as JSON. Calls `reply` at most once, now or later.
    // Before initialization completes, a message that does not fit moves the session to `failed`
    // and sets failure(); the transport then ends the session.
    // `text_size`, the size of the message as received, tells a large call, whose memory goes back when it ends.
    void handle(nlohmann::json message, Reply reply, std::size_t text_size = 0);

    // Handles one line of text: a line that is not JSON gets the parse error (-32700, id null) once
    // the session runs, and fails initialization before that.
    void handle_line(std::string_view line, Reply reply);
    // A message over the size limit, which the transport did not keep: the invalid-request error (id null)
    // naming the limit once the session runs, failed initialization before that.
    void refuse_too_large(const Reply& reply);

    // Whether the session holds as many unanswered tool calls as it may; the transport reads no further call.
    bool full();
    // Waits until the session may take another tool call.
    void wait_for_room();

    State state() const noexcept { return state_.load(); }
    const std::optional<std::string>& failure() const noexcept { return failure_; }

    // Waits until every tool call handed to `spawn` has replied.
    void drain();

private:
    void handle_request(nlohmann::json& message, Reply reply, std::size_t text_size);
    nlohmann::json initialize(const nlohmann::json& params);
    void cancel(const nlohmann::json& params);
    void fail_initialization();
    // A call's room goes as soon as its answer is ready, before the answer is written; drain waits for both.
    void answered(const net::Cancellation* call);
    void replied();

    std::shared_ptr<const server::ForgejoServer> server_;
    Spawn spawn_;
    std::atomic<State> state_{State::awaiting_initialize};
    std::optional<std::string> failure_;
    bool initialize_seen_ = false;  // only the first "initialize" may choose the protocol version
    // Tool calls handed to `spawn` that have not replied yet, by request id.
    struct Call {
        nlohmann::json id;
        std::shared_ptr<net::Cancellation> cancellation;
    };
    std::mutex calls_mutex_;
    std::condition_variable calls_changed_;
    std::vector<Call> calls_;
    std::size_t replying_ = 0;  // answers being written
};

// The serialized JSON-RPC error response.
std::string error_response(const nlohmann::json& id, int code, std::string_view message);

}  // namespace tarnwick::mcp
