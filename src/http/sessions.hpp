// MCP sessions of the HTTP transport, kept in memory and named by the Mcp-Session-Id header.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "mcp/session.hpp"

namespace tarnwick::http {

using Clock = std::chrono::steady_clock;

// The wake-up point of one event stream: messages waiting to be sent and whether the stream must end.
// Any thread may push or close; the stream's own coroutine takes them on the timer's executor.
class StreamSignal : public std::enable_shared_from_this<StreamSignal> {
public:
    explicit StreamSignal(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

    struct Message {
        std::string text;
        mcp::Room room;  // a tool call's place in its session's bound, which the answer's writes let go
    };

    void push(std::string message, mcp::Room room = {});
    void close();

    struct Pending {
        std::vector<Message> messages;
        bool closed = false;
    };
    Pending take();

    // Between these, an answer pushed on the calling thread is kept aside for end_inline: its stream
    // is not waiting yet, so it needs no wake-up.
    void begin_inline();
    std::optional<Message> end_inline();

    // Waits on this timer; push and close cancel it.
    boost::asio::steady_timer& timer() noexcept { return timer_; }

    // A request's stream that has written nothing yet, and whose thread only waits: the thread that pushes
    // the answer writes the whole response to `socket` itself, so the answer does not first wait for the
    // stream's thread to wake. `head` is the response up to the Content-Length value; the length, the end
    // of the head, the priming event and the message as an event follow it. While allowed, only the pushing
    // thread writes to the socket.
    void allow_direct(boost::asio::ip::tcp::socket& socket, std::string head);
    struct Direct {
        enum class Outcome { none, whole, part, failed } outcome = Outcome::none;
        std::string rest;  // Outcome::part: the bytes the stream's thread still has to write
    };
    // Ends what allow_direct allowed; tells what the pushing thread wrote meanwhile.
    Direct end_direct();

private:
    void wake();
    bool write_direct(std::string& message, mcp::Room& room);  // with mutex_ held

    std::mutex mutex_;
    std::vector<Message> messages_;
    bool closed_ = false;
    std::thread::id inline_thread_;  // set before the answer can be pushed from elsewhere
    bool inline_ = false;            // only read and written on inline_thread_
    std::optional<Message> at_once_;
    boost::asio::ip::tcp::socket* direct_socket_ = nullptr;  // set while a direct write is allowed
    std::string direct_head_;
    Direct direct_;
    boost::asio::steady_timer timer_;
};

class HttpSession {
public:
    HttpSession(std::string id, std::shared_ptr<const server::ForgejoServer> server, mcp::Spawn spawn);

    const std::string& id() const noexcept { return id_; }

    // Feeds one message to the MCP session; calls are serialised so the session sees one at a time. False, with
    // nothing done, for a tool call while the session holds as many unanswered ones as it may.
    bool handle(nlohmann::json message, mcp::Reply reply, std::size_t text_size = 0);

    // A standalone stream joins the session; false when the session has already ended.
    bool attach(const std::shared_ptr<StreamSignal>& stream);
    void detach(const StreamSignal* stream);

    // Ends every standalone stream; streams waiting for a response still get it (shutdown).
    void end_streams();
    // Closed by its client, the idle limit or eviction: its streams end, and so do its tool calls, as cancelled
    // ones do.
    void close();
    bool closed() const;

    // Marks an open stream of this session (it is not idle while one is open).
    struct Activity {
        explicit Activity(HttpSession& s) : session(s) { session.active_.fetch_add(1); }
        ~Activity() { session.touch(); session.active_.fetch_sub(1); }
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;
        HttpSession& session;
    };

    bool idle(Clock::time_point now, Clock::duration limit) const;
    // When it was last seen (an opaque tick), and whether it has been idle since that tick.
    Clock::rep last_seen() const noexcept { return last_seen_.load(); }
    bool idle_since(Clock::rep seen) const noexcept { return active_.load() == 0 && last_seen_.load() == seen; }

private:
    void touch();

    std::string id_;
    std::mutex handle_mutex_;
    mcp::Session session_;
    std::atomic<Clock::rep> last_seen_;
    std::atomic<int> active_{0};
    mutable std::mutex streams_mutex_;
    std::vector<std::weak_ptr<StreamSignal>> streams_;
    bool closed_ = false;
};

// Makes the Spawn of one new session: its tool calls run on the blocking pool, in a lane of their own.
using SpawnMaker = std::function<mcp::Spawn()>;

// Live sessions at most; a new one beyond takes the place of the one idle longest.
inline constexpr std::size_t max_sessions = 10'000;

class SessionStore {
public:
    // Every session gets its own copy of `prototype`, and its own Spawn from `spawns`.
    SessionStore(std::shared_ptr<const server::ForgejoServer> prototype, SpawnMaker spawns);

    // A new session with a fresh random id; once the store has stopped it is not kept. At max_sessions the
    // session idle longest is closed for it; nullptr when every session has an open stream.
    std::shared_ptr<HttpSession> create();
    std::shared_ptr<HttpSession> find(std::string_view id) const;
    bool close(std::string_view id);
    // Ends every session's streams and keeps no new sessions (shutdown); their calls are the pool's to end.
    void close_all();
    // Ends sessions without an open stream and without traffic for `limit`; returns how many.
    std::size_t reap_idle(Clock::time_point now, Clock::duration limit);
    std::size_t size() const;
    // Sessions ended since the last call.
    std::size_t take_ended_count();

private:
    void ended(std::size_t count, bool now_empty);
    // With mutex_ held: takes the session idle longest out of the table; nullptr when none is idle.
    std::shared_ptr<HttpSession> take_oldest_idle();

    std::shared_ptr<const server::ForgejoServer> prototype_;
    SpawnMaker spawns_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions_;
    bool stopped_ = false;
    std::size_t ended_ = 0;
    // The sessions idle longest when last looked for, oldest last, each with the tick it was seen at: one
    // look over the table serves many evictions.
    std::vector<std::pair<Clock::rep, std::weak_ptr<HttpSession>>> eviction_candidates_;
};

// 128 random bits from the system's CSPRNG in the UUID text form.
std::string new_session_id();

}  // namespace tarnwick::http
