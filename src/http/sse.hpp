// Framing of server-sent events as the streams of /mcp send them.
#pragma once

#include <chrono>
#include <cstddef>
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
inline constexpr std::string_view event_end = "\n\n";

// The body of a stream whose one response is there before anything was written: the priming event and
// the message as an event.
inline constexpr std::size_t event_answer_size(std::size_t message_size) {
    return priming.size() + message_prefix.size() + message_size + event_end.size();
}

// Completes such a response's head, written up to the Content-Length value, to where the message starts.
inline void finish_event_answer_head(std::string& head, std::size_t message_size) {
    head += std::to_string(event_answer_size(message_size));
    head += "\r\n\r\n";
    head += priming;
    head += message_prefix;
}

// One JSON-RPC message (compact JSON holds no line breaks) made a "message" event in its own buffer.
inline void frame_message(std::string& json) {
    json.insert(0, message_prefix);
    json.append(event_end);
}

}  // namespace tarnwick::http::sse
