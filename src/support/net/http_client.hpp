// Blocking HTTP client on libcurl, shared by the Forgejo executor, the OAuth refresh, the attachment
// download and the update commands. TLS and proxies as the system sets them; connections are reused
// across calls, never by two threads at once; redirects followed (at most 10) unless disabled, the
// Authorization header never goes to another origin, and a request that carries a body is never redirected
// to another origin. Call it only from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/error.hpp"

namespace tarnwick::net {

struct Header {
    std::string name;
    std::string value;
};

// Takes an answer's body as it arrives, so a large one never sits in memory whole.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Once the final answer's headers are in: true to receive its body here, false to leave it in
    // Response::body. A throw ends the transfer and travels up as it is. Refusing must change nothing:
    // a caller may ask again about an answer the transport already offered.
    virtual bool accept(long status, const std::vector<Header>& headers) = 0;
    // The next piece of an accepted body; a throw ends the transfer and travels up as it is.
    virtual void write(std::string_view piece) = 0;
    // How much of the body ends up in memory all the same, for the limit of an answer read whole.
    enum class Holding {
        none,     // it stays where the sink puts it (a file on disk): no limit
        whole,    // all of it (read back from a scratch file, say): refused once announced or grown past the limit
        so_far,   // what it has taken, until it lets go of it: refused once grown past the limit while it holds,
                  // never for an announced length alone
    };
    // Asked as the body arrives; a sink may turn from so_far to none, never back.
    virtual Holding holding() const noexcept { return Holding::none; }
};

// Gives a request's body while it is sent, so a large one never sits in memory whole. Its length is known
// before the first byte goes out, so the request announces it in Content-Length.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const noexcept = 0;
    // The next bytes, at most `room`; 0 only once all size() bytes are given. A throw ends the transfer and
    // travels up as it is.
    virtual std::size_t read(char* buffer, std::size_t room) = 0;
    // Back to the first byte, for a request sent again (a followed redirect, a retry on a closed connection).
    virtual void rewind() = 0;
};

// Time limits of every outgoing request, the same for all peers: a peer may be slow, never silent.
// A transfer that keeps moving is never cut, however long it takes.
struct TimeLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};  // name lookup, TCP and TLS set-up
    std::chrono::milliseconds silence{std::chrono::seconds(30)};  // no byte received or sent
    // Silence before the answer's first byte, once the request went out; unset: `silence`.
    std::optional<std::chrono::milliseconds> head;
    // The whole exchange, redirects followed included, however much moves; unset: none.
    std::optional<std::chrono::milliseconds> total;
};

// Downloads: Forgejo sends nothing until it has built an archive, which may take minutes.
inline constexpr TimeLimits download_limits{.head = std::chrono::minutes(10)};

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
    std::string url;             // absolute, already serialized
    std::vector<Header> headers;
    std::optional<std::string> body;  // sent as is; set Content-Type in headers
    BodySource* source = nullptr;     // the body instead, read while it is sent; `body` is then unset
    bool follow_redirects = true;
    BodySink* sink = nullptr;  // offered the final answer's body; redirect hops that are followed never reach it
    TimeLimits limits;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // in received order, of the final response
    std::string body;             // empty when `streamed`
    bool streamed = false;        // the body went to the request's sink
    // The origin that answered got the request's Authorization header: false without one, or when a redirect left
    // it behind at the origin it was meant for.
    bool authorization_reached = false;
    // First header of that name (ASCII case-insensitive), raw bytes as received.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Transport failures. The message is the client's text with " for url (URL)" appended, where URL is
// the request URL without user name and password; the low-level detail is the one cause.
enum class FailureKind { send, redirect, body, decode, builder, too_large };

// What libcurl said of a transfer it failed: its result code, that code's text and its error buffer.
struct CurlReason {
    int code = 0;
    std::string text, buffer;
};

class TransportError : public Error {
public:
    TransportError(FailureKind kind, const std::string& url, std::string detail,
                   std::source_location where = std::source_location::current());
    FailureKind kind() const noexcept { return kind_; }
    const std::string& url() const noexcept { return url_; }  // as given, credentials and query included
    const std::optional<CurlReason>& curl_reason() const noexcept { return curl_reason_; }
    TransportError&& with_curl_reason(CurlReason reason) && {
        curl_reason_ = std::move(reason);
        return std::move(*this);
    }
private:
    FailureKind kind_;
    std::string url_;
    std::optional<CurlReason> curl_reason_;
};

// The failure as standard error shows it: the same message and causes, its URL redacted as every URL there.
Error logged(const TransportError& error);

// Sends the request and reads the whole answer. Throws TransportError when no response arrives, and (too_large)
// as soon as a body that no sink takes, or that a sink holding it whole takes, is announced or grows past
// limits::max_answer_bytes, or the body a sink holds so far grows past it.
Response send(const Request& request);

// Hands a body that a transport read whole (a test double ignores Request::sink) to the sink that would have
// taken it, so callers behave alike over either transport. Does nothing when the body was streamed.
void hand_over(Response& response, BodySink* sink);

// Standard reason phrase of an HTTP status ("" when the status has none).
std::string_view reason_phrase(long status) noexcept;

}  // namespace tarnwick::net
