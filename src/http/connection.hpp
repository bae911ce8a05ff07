// One HTTP/1.1 connection of /mcp: reads requests, checks the bearer token first, answers, streams events.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/connections.hpp"
#include "http/endpoint.hpp"
#include "support/core/limits.hpp"

namespace tarnwick::http {

inline constexpr std::size_t max_body_bytes = limits::max_message_bytes;
inline constexpr std::size_t max_header_bytes = 64 * 1024;
// Room for the request header while we look for its end; more means no header we would take.
inline constexpr std::size_t max_buffer_bytes = 1024 * 1024;
// A keep-alive connection that has shown the token may wait this long for its next request.
inline constexpr std::chrono::seconds idle_read_timeout{300};
// Until then a request head must arrive whole this soon, so connections without the token cannot be hoarded.
inline constexpr std::chrono::seconds head_timeout{10};
// A peer that takes longer than this to take one write has stopped reading.
inline constexpr std::chrono::seconds write_timeout{60};
// How long a refused body may keep arriving after our answer before we close.
inline constexpr std::chrono::seconds linger_timeout{2};

// The state of one connection that shutdown needs to reach.
struct ConnectionState {
    using Clock = std::chrono::steady_clock;
    explicit ConnectionState(boost::asio::ip::tcp::socket socket)
        : stream(std::move(socket)), head_watch(stream.get_executor(), Clock::time_point::max()) {}
    boost::beast::tcp_stream stream;
    // Ends a wait for a request head that outlasts head_deadline. It is not moved for every request: armed
    // for an earlier deadline, it fires, finds a later one and waits again. Its expiry is max while unarmed.
    boost::asio::steady_timer head_watch;
    Clock::time_point head_deadline = Clock::time_point::max();  // max: no head is awaited
    bool idle = false;  // waiting for the next request; only touched on the connection's own thread
    bool stop = false;  // likewise: finish the current answer, then close (set by shutdown or to make room)

    // What Connections reads, on its lock from other threads, to choose one to close for room (see Rank).
    enum class Phase { awaiting, answering, told };  // told: its refusal is written, the peer has yet to leave
    std::atomic<Phase> phase{Phase::awaiting};
    // When bytes last came from the peer, in steady clock ticks; 0 while none has.
    std::atomic<Clock::rep> heard{0};
    // Accepted with nothing sent although the system held it back for its first bytes; set before it is served.
    bool held_back = false;
    void hear() { heard.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed); }
};

// What the peer had sent when the connection was accepted, looked at without taking it, up to a whole head.
FirstHead peek_first_head(ConnectionState& c, const Endpoint& endpoint);

// Serves the connection, which `connections` admitted, until the peer closes it, an error ends it, or shutdown
// stops it; nothing that happens in it escapes. `trusted`: it was admitted as having shown the token.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionState> connection, Endpoint& endpoint,
                                              Connections& connections, bool trusted);

}  // namespace tarnwick::http
