#include "mcp/session.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/core/error.hpp"
#include "support/core/json_depth.hpp"
#include "support/core/json_text.hpp"
#include "support/core/limits.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/mcp.hpp"
#include "support/log/log.hpp"
#include "support/log/once.hpp"
#include "support/platform/memory.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::mcp {

using nlohmann::json;

unsigned blocking_pool_size() { return std::max(8u, 4 * std::thread::hardware_concurrency()); }

namespace detail {

// The session's bound: rooms taken, and the calls among them that have no answer yet, by request id.
// Shared with the Rooms, which may outlive the call that took them.
struct Rooms {
    struct Call {
        json id;
        std::shared_ptr<net::Cancellation> cancellation;
        Recall recall;  // while the call may still wait for a thread
    };
    std::mutex mutex;
    std::condition_variable changed;  // a room was let go (drain waits for the last)
    std::size_t taken = 0;
    std::vector<Call> calls;
    bool closed = false;  // the session is closed: no call is taken any more

    // With `mutex` held: whether another call may be taken.
    bool room_left() const { return taken < limits::max_waiting_calls; }
};

}  // namespace detail

Room& Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        release();
        rooms_ = std::move(other.rooms_);
    }
    return *this;
}

void Room::release() noexcept {
    if (!rooms_) return;
    {
        std::lock_guard lock(rooms_->mutex);
        --rooms_->taken;
        rooms_->changed.notify_all();
    }
    rooms_.reset();
}

namespace {

constexpr std::string_view log_target = "tarnwick::mcp";
static_assert(limits::max_waiting_calls == 64, "texts::session_busy names the bound");

// Versions we speak; the first "initialize" echoes one of these, anything else gets the latest.
bool echoable_version(std::string_view v) {
    return v == "2024-11-05" || v == "2025-03-26" || v == "2025-06-18";
}

// Envelopes are written straight into their text: the result is escaped once, with no DOM of the whole message.
std::string result_text_response(const json& id, std::string_view result) {
    static constexpr std::string_view member = R"(,"result":)";
    std::string out = R"({"jsonrpc":"2.0","id":)";
    append_json(out, id);
    out.reserve(out.size() + member.size() + result.size() + 1);
    out += member;
    out += result;
    out += '}';
    return out;
}

std::string result_response(const json& id, const json& result) {
    std::string text;
    append_json(text, result);
    return result_text_response(id, text);
}

// The result of a tool call, written around its text where the text lies.
std::string tool_response(const json& id, std::string text) {
    std::string head = R"({"jsonrpc":"2.0","id":)";
    append_json(head, id);
    head += R"(,"result":{"content":[{"text":)";
    wrap_json_string(text, head, R"(,"type":"text"}],"isError":false}})");
    return text;
}

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

MessageKind classify(const json& message) {
    if (!message.is_object()) return MessageKind::invalid;
    auto method = message.find("method");
    auto id = message.find("id");
    if (method != message.end()) {
        if (!method->is_string()) return MessageKind::invalid;
        if (id == message.end()) return MessageKind::notification;
        return valid_id(*id) ? MessageKind::request : MessageKind::invalid;
    }
    if (id != message.end() && (message.contains("result") || message.contains("error")))
        return MessageKind::response;
    return MessageKind::invalid;
}

std::string error_response(const json& id, int code, std::string_view message) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    append_json(out, id);
    out += R"(,"error":{"code":)";
    out += std::to_string(code);
    out += R"(,"message":)";
    append_json_string(out, message);
    out += "}}";
    return out;
}

Session::Session(std::shared_ptr<const server::ForgejoServer> server, Spawn spawn)
    : server_(std::move(server)), spawn_(std::move(spawn)), rooms_(std::make_shared<detail::Rooms>()) {}

void Session::handle_line(std::string_view line, Reply reply) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;  // blank lines carry nothing
    json message = parse_json_bounded(line);
    if (message.is_discarded()) {
        reply(error_response(nullptr, rpc_code::parse_error, texts::parse_error), Room());
        return;
    }
    handle(std::move(message), std::move(reply), line.size());
}

void Session::refuse_too_large(const Reply& reply) {
    reply(error_response(nullptr, rpc_code::invalid_request, texts::message_too_large), Room());
}

bool Session::full() const {
    std::lock_guard lock(rooms_->mutex);
    return !rooms_->room_left();
}

void Session::handle(json message, Reply reply, std::size_t text_size) {
    const MessageKind kind = classify(message);
    if (state_.load() == State::awaiting_initialize && !before_initialize(message, kind, reply)) return;
    switch (kind) {
        case MessageKind::request:
            handle_request(message, std::move(reply), text_size);
            return;
        case MessageKind::notification:
            if (message["method"] == "notifications/initialized") {
                state_.store(State::running);
                log::info(log_target, texts::client_initialized);
            } else if (message["method"] == "notifications/cancelled") {
                cancel(message["params"]);
            }
            return;  // other notifications need no answer
        case MessageKind::response:
            return;  // we send no requests, so there is nothing to match
        case MessageKind::invalid: {
            json id = message.is_object() && message.contains("id") && valid_id(message["id"]) ? message["id"] : json();
            reply(error_response(id, rpc_code::invalid_request, texts::invalid_request), Room());
            return;
        }
    }
}

// A client may probe before it initializes, and falls back to "initialize" on an error: every message is
// answered as it would be once the session runs, except tools, and nothing ends the session.
bool Session::before_initialize(const json& message, MessageKind kind, const Reply& reply) {
    if (kind == MessageKind::notification) {
        log::debug(log_target, texts::ignored_before_initialize,
                   {{"method", log::quoted(message["method"].get_ref<const std::string&>())}});
        return false;
    }
    if (kind == MessageKind::response) {
        log::debug(log_target, texts::ignored_before_initialize);
        return false;
    }
    if (kind != MessageKind::request) return true;
    const json& method = message["method"];
    if (method == "tools/list" || method == "tools/call") {
        reply(error_response(message["id"], rpc_code::invalid_request, texts::initialize_first), Room());
        return false;
    }
    if (method == "initialize") state_.store(State::awaiting_initialized);
    return true;
}

json Session::initialize(const json& params) {
    std::string version(texts::latest_protocol_version);
    if (!initialize_seen_ && params.is_object()) {
        auto requested = params.find("protocolVersion");
        if (requested != params.end() && requested->is_string() &&
            echoable_version(requested->get_ref<const std::string&>()))
            version = requested->get<std::string>();
    }
    initialize_seen_ = true;
    return json{{"protocolVersion", version},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", texts::server_name}, {"version", build::package_version}}},
                {"instructions", texts::instructions}};
}

void Session::handle_request(json& message, Reply reply, std::size_t text_size) {
    const json& id = message["id"];
    const std::string& method = message["method"].get_ref<const std::string&>();
    auto p = message.find("params");
    // Taken out of the message, not copied: a tool call's arguments may be megabytes.
    json params = p == message.end() || p->is_null() ? json::object() : std::move(*p);

    const auto answer = [&reply](std::string text) { reply(std::move(text), Room()); };
    if (method == "initialize") return answer(result_response(id, initialize(params)));
    if (method == "ping") return answer(result_response(id, json::object()));
    if (method == "tools/list") return answer(result_text_response(id, server_->list_tools_text()));
    if (method == "completion/complete")
        return answer(result_response(id, {{"completion", {{"values", json::array()}}}}));
    if (method == "prompts/list") return answer(result_response(id, {{"prompts", json::array()}}));
    if (method == "resources/list") return answer(result_response(id, {{"resources", json::array()}}));
    if (method == "resources/templates/list")
        return answer(result_response(id, {{"resourceTemplates", json::array()}}));
    if (method != "tools/call") return answer(error_response(id, rpc_code::method_not_found, method));

    auto cancellation = std::make_shared<net::Cancellation>();
    const net::Cancellation* const call = cancellation.get();
    bool taken = false, closed = false;
    {
        std::lock_guard lock(rooms_->mutex);
        closed = rooms_->closed;
        if (!closed && rooms_->room_left()) {
            rooms_->calls.push_back({id, cancellation, nullptr});
            ++rooms_->taken;
            taken = true;
        }
    }
    // A call that comes as its session closes ends as the session's others did.
    if (closed) return answer(std::string());
    // Refused at once rather than held: a held call would hold up every message behind it.
    if (!taken) return answer(error_response(id, rpc_code::internal_error, texts::session_busy));
    auto room = std::make_shared<Room>(rooms_);  // shared only so that the work stays copyable
    const Reply unspawned = reply;  // the work takes `reply` with it, and is gone when it cannot be spawned
    // Tool calls block on Forgejo; they run elsewhere so the transport keeps reading.
    Recall recall;
    try {
        recall = spawn_([this, id, params = std::move(params), reply = std::move(reply), text_size,
                         cancellation = std::move(cancellation), room = std::move(room)](bool withdrawn) mutable {
            // The call's place in the bound goes with its answer, or here, whatever this work ends with.
            struct Answered {
                Session& session;
                const net::Cancellation* call;
                ~Answered() { session.answered(call); }
            };
            std::optional<Answered> answered{std::in_place, *this, cancellation.get()};
            std::string out;
            if (withdrawn) {
                out = error_response(id, rpc_code::internal_error, texts::shutting_down);
            } else if (!cancellation->cancelled()) {
                const net::CancellationScope scope(*cancellation);
                try {
                    out = tool_response(id, server_->run_tool(params));
                } catch (const Error& e) {
                    out = error_response(id, e.code(), e.message());
                } catch (const std::exception& e) {
                    out = error_response(id, rpc_code::internal_error, e.what());
                } catch (...) {
                    out = error_response(id, rpc_code::internal_error, texts::call_failed);
                }
            }
            const bool large = text_size >= platform::large_message_bytes || out.size() >= platform::large_message_bytes;
            params = json();
            // A call cancelled while it ran gets no answer, whatever it ended with.
            if (cancellation->cancelled()) std::string().swap(out);
            answered.reset();
            reply(std::move(out), std::move(*room));
            if (large) platform::release_free_memory();
        });
    } catch (const std::system_error& e) {
        // No thread to run it on (a limit on threads or processes): the call says why, the log once.
        answered(call);
        const std::string error = os_error_text(e.code().value());
        if (log::first_time("no thread for a tool call"))
            log::warn(log_target, texts::no_thread_for_call, {{"error", log::quoted(error)}});
        unspawned(error_response(id, rpc_code::internal_error, error), Room());
        return;
    } catch (...) {
        answered(call);
        throw;
    }
    if (!recall) return;
    // A cancellation (or the session's close) handled on another thread before the recall was stored takes the
    // call back now.
    Recall now;
    {
        std::lock_guard lock(rooms_->mutex);
        for (auto& c : rooms_->calls) {
            if (c.cancellation.get() != call) continue;
            if (c.cancellation->cancelled()) now = std::move(recall);
            else c.recall = std::move(recall);
            break;
        }
    }
    if (now)
        if (const auto work = now()) work();
}

void Session::cancel(const json& params) {
    // A malformed notification, like one for an unknown or finished request, is ignored.
    if (!params.is_object()) return;
    const auto id = params.find("requestId");
    if (id == params.end() || !valid_id(*id)) return;
    cancel_calls(&*id);
}

void Session::close() {
    {
        std::lock_guard lock(rooms_->mutex);
        rooms_->closed = true;
    }
    cancel_calls(nullptr);
}

void Session::cancel_calls(const json* id) {
    std::vector<Recall> recalls;
    {
        std::lock_guard lock(rooms_->mutex);
        for (auto& c : rooms_->calls) {
            if (id != nullptr && c.id != *id) continue;
            c.cancellation->cancel();
            if (c.recall) recalls.push_back(std::exchange(c.recall, nullptr));
        }
    }
    // A call that still waits for a thread is taken back and ends here and now, without reaching Forgejo.
    for (const Recall& recall : recalls)
        if (const auto work = recall()) work();
}

void Session::answered(const net::Cancellation* call) {
    std::lock_guard lock(rooms_->mutex);
    std::erase_if(rooms_->calls, [call](const detail::Rooms::Call& c) { return c.cancellation.get() == call; });
}

void Session::drain() {
    std::unique_lock lock(rooms_->mutex);
    rooms_->changed.wait(lock, [this] { return rooms_->taken == 0; });
}

}  // namespace tarnwick::mcp
