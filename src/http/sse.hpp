// Framing of server-sent events as the streams of /mcp send them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::http::sse {

inline constexpr std::string_view content_type = "text/event-stream";
inline constexpr std::chrono::seconds keep_alive_interval{15};
// First event of every stream: the reconnection hint and empty data. No event id: streams are not
// resumable, and an id makes clients reopen a stream after every error answer to resume it.
inline constexpr std::string_view priming = "retry: 3000\ndata:\n\n";
// A comment line that keeps idle connections and proxies from timing out.
inline constexpr std::string_view keep_alive = ":\n\n";

inline constexpr std::string_view message_head = "event: message\ndata: ";
inline constexpr std::string_view message_tail = "\n\n";

// One JSON-RPC message (compact JSON holds no line breaks) as a "message" event.
inline std::string message_event(std::string_view json) {
    std::string out;
    out.reserve(json.size() + message_head.size() + message_tail.size());
    out.append(message_head).append(json).append(message_tail);
    return out;
}

}  // namespace tarnwick::http::sse
