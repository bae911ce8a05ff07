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

inline constexpr std::string_view message_prefix = "event: message\ndata: ";

// One JSON-RPC message (compact JSON holds no line breaks) made a "message" event in its own buffer,
// after `before` (another event, say).
inline void frame_message(std::string& json, std::string_view before = {}) {
    std::string head;
    head.reserve(before.size() + message_prefix.size());
    head.append(before).append(message_prefix);
    json.insert(0, head);
    json.append("\n\n");
}

}  // namespace tarnwick::http::sse
