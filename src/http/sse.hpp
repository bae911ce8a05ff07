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

// One JSON-RPC message (compact JSON holds no line breaks) made a "message" event in its own buffer.
inline void frame_message(std::string& json) {
    json.insert(0, message_prefix);
    json.append("\n\n");
}

}  // namespace tarnwick::http::sse
