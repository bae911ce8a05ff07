// One server-side MCP session: JSON-RPC routing of initialize, ping, the framework defaults,
// tools/list and tools/call. Transport-agnostic: a transport feeds it one message at a time and
// writes whatever it replies. Tool calls are handed to the blocking pool through `spawn`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/forgejo_server.hpp"
#include "support/net/cancel.hpp"

namespace tarnwick::mcp {

namespace detail {
struct Rooms;
}

// A tool call's place in its session's bound, from the moment the call is taken until its answer goes out (or is
// dropped): the transport keeps it with the answer and lets it go by the answer-room rule (AnswerWrite).
class Room {
public:
    Room() = default;
    explicit Room(std::shared_ptr<detail::Rooms> rooms) noexcept : rooms_(std::move(rooms)) {}
    Room(Room&&) noexcept = default;
    Room& operator=(Room&& other) noexcept;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { release(); }
    void release() noexcept;
    explicit operator bool() const noexcept { return rooms_ != nullptr; }

private:
    std::shared_ptr<detail::Rooms> rooms_;
};

// A tool call's work. Run `withdrawn` when shutdown took it back before it started: it then answers that the
// server is shutting down, and never reaches Forgejo.
using Work = std::function<void(bool withdrawn)>;
// Takes back a piece of work that Spawn has not started yet, to be run at once instead; empty when it has
// started, or cannot be taken back.
using Recall = std::function<std::function<void()>()>;
// Runs a piece of blocking work somewhere else (the blocking pool); tests and the fuzzer run it inline.
// May give a Recall for work that has to wait.
using Spawn = std::function<Recall(Work)>;
// Threads of the pool that Spawn posts to on both transports: its calls mostly wait on Forgejo.
unsigned blocking_pool_size();
// Receives one serialized JSON-RPC message (compact, no line end), with a tool call's Room (empty for any
// other message). May be called from a pool thread. An empty text means the request gets no answer (it was
// cancelled): what waits for one ends without it.
using Reply = std::function<void(std::string, Room)>;

enum class MessageKind { request, notification, response, invalid };
MessageKind classify(const nlohmann::json& message);

class Session {
public:
    enum class State { awaiting_initialize, awaiting_initialized, running };

    Session(std::shared_ptr<const server::ForgejoServer> server, Spawn spawn);

    // Handles one message already parsed as JSON. Calls `reply` at most once, now or later.
    // Until the first "initialize", tools are refused, notifications and responses ignored, and every other
    // message is answered as once the session runs.
    // `text_size`, the size of the message as received, tells a large call, whose memory goes back when it ends.
    void handle(nlohmann::json message, Reply reply, std::size_t text_size = 0);

    // Handles one line of text: a line that is not JSON gets the parse error (-32700, id null).
    void handle_line(std::string_view line, Reply reply);
    // A message over the size limit, which the transport did not keep: the invalid-request error (id null)
    // naming the limit.
    void refuse_too_large(const Reply& reply);

    // Whether the session holds as many unanswered tool calls as it may; a further call is refused.
    bool full() const;

    // The session is closed (by its client, the idle limit or eviction): every tool call ends as a cancelled one
    // does, at once when it still waits for a thread, and a later one is not taken. None of them is answered.
    void close();

    State state() const noexcept { return state_.load(); }

    // Waits until every tool call taken has replied and its answer has been let go.
    void drain();

private:
    void handle_request(nlohmann::json& message, Reply reply, std::size_t text_size);
    nlohmann::json initialize(const nlohmann::json& params);
    void cancel(const nlohmann::json& params);
    // Cancels the calls with request id `id`, or every call without one; those still waiting for a thread end now.
    void cancel_calls(const nlohmann::json* id);
    // Whether a message that came before the first "initialize" goes on to be handled as usual.
    bool before_initialize(const nlohmann::json& message, MessageKind kind, const Reply& reply);
    // The call can no longer be cancelled: its answer is ready. Its room stays until the answer is out.
    void answered(const net::Cancellation* call);

    std::shared_ptr<const server::ForgejoServer> server_;
    Spawn spawn_;
    std::atomic<State> state_{State::awaiting_initialize};
    bool initialize_seen_ = false;  // only the first "initialize" may choose the protocol version
    std::shared_ptr<detail::Rooms> rooms_;
};

// The serialized JSON-RPC error response.
std::string error_response(const nlohmann::json& id, int code, std::string_view message);

}  // namespace tarnwick::mcp
