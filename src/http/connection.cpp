#include "http/connection.hpp"

#include <array>
#include <iterator>
#include <string>
#include <optional>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/config.hpp"
#include "http/sse.hpp"
#include "mcp/answer_write.hpp"
#include "support/core/texts/http.hpp"
#include "support/log/log.hpp"
#include "support/log/once.hpp"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using beast_http::status;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

void add_sse_headers(beast_http::fields& headers, const StreamAnswer& answer) {
    headers.set(beast_http::field::content_type, sse::content_type);
    headers.set(beast_http::field::cache_control, "no-cache");
    if (answer.new_session) headers.set(texts::http::session_header, answer.session->id());
}

asio::awaitable<bool> write_plain(ConnectionState& c, const PlainAnswer& answer, unsigned version, bool keep_alive) {
    auto response = response_of(answer, version, keep_alive);
    c.stream.expires_after(write_timeout);
    auto [ec, n] = co_await beast_http::async_write(c.stream, response, nothrow);
    co_return !ec;
}

// One piece of a stream's body: a chunk, or raw bytes for HTTP/1.0, whose body ends with the connection.
asio::awaitable<bool> write_chunk(ConnectionState& c, std::string_view data, bool chunked) {
    c.stream.expires_after(write_timeout);
    auto [ec, n] = chunked ? co_await asio::async_write(c.stream, beast_http::make_chunk(asio::buffer(data)), nothrow)
                           : co_await asio::async_write(c.stream, asio::buffer(data), nothrow);
    co_return !ec;
}

// The head of a request's stream whose one response is there before anything was written, up to the
// value of Content-Length (sse::event_answer_size of the message).
std::string event_answer_head(const StreamAnswer& answer, unsigned version, bool keep_alive) {
    std::string head;
    head.reserve(256);
    head += version >= 11 ? "HTTP/1.1 200 OK\r\nContent-Type: " : "HTTP/1.0 200 OK\r\nContent-Type: ";
    head += sse::content_type;
    head += "\r\nCache-Control: no-cache\r\n";
    if (answer.new_session) {
        head += texts::http::session_header;
        head += ": ";
        head += answer.session->id();
        head += "\r\n";
    }
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "Content-Length: ";
    return head;
}

// Writes what the socket takes at once, without a round through the event loop; the rest, should the
// send buffer be full, goes out asynchronously under the write timeout.
template <class Buffers>
asio::awaitable<bool> write_all_now(ConnectionState& c, const Buffers& buffers) {
    auto& socket = c.stream.socket();
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) co_return false;
    const std::size_t sent = socket.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    if (asio::buffer_size(rest) == 0) co_return true;
    c.stream.expires_after(write_timeout);
    auto [error, n] = co_await asio::async_write(c.stream, rest, nothrow);
    co_return !error;
}

// An answer by the answer-room rule, `text` its own buffer.
template <class Buffers>
asio::awaitable<bool> write_answer(ConnectionState& c, const Buffers& buffers, mcp::Room& room, std::string& text) {
    mcp::AnswerWrite answer(buffers, room, text);
    if (!answer.whole() && !co_await write_all_now(c, answer.first())) co_return false;
    co_return co_await write_all_now(c, answer.last());
}

// That response in one gathered write, the message's own buffer not copied.
asio::awaitable<bool> send_event_answer(ConnectionState& c, const StreamAnswer& answer, StreamSignal::Message& message,
                                        unsigned version, bool keep_alive) {
    std::string head = event_answer_head(answer, version, keep_alive);
    sse::finish_event_answer_head(head, message.text.size());
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(message.text),
                                                    asio::buffer(sse::event_end)};
    co_return co_await write_answer(c, buffers, message.room, message.text);
}

// A session that holds as many unanswered tool calls as it may takes no further one.
const PlainAnswer& session_busy() {
    static const PlainAnswer answer = text_answer(status::service_unavailable, texts::http::session_busy);
    return answer;
}

// Waits up to the keep-alive interval for a push or close; true when the interval ran out.
asio::awaitable<bool> wait_for(StreamSignal& signal) {
    signal.timer().expires_after(sse::keep_alive_interval);
    auto [ec] = co_await signal.timer().async_wait(nothrow);
    co_return !ec;
}

// An event stream: the header, the priming event, then messages and keep-alive comments until it ends.
// A request's stream ends with its response; a standalone stream when the session or server ends it.
// True when the connection may carry another request.
asio::awaitable<bool> serve_stream(ConnectionState& c, StreamAnswer& answer, unsigned version, bool keep_alive) {
    auto signal = std::make_shared<StreamSignal>(co_await asio::this_coro::executor);
    HttpSession::Activity activity(*answer.session);
    const bool is_request = answer.request.has_value();
    bool ended = false;
    StreamSignal::Pending pending;
    if (is_request) {
        signal->begin_inline();
        // A call that gets no answer (it was cancelled) ends its stream without one.
        const bool taken = answer.session->handle(
            std::move(*answer.request),
            [signal](std::string message, mcp::Room room) {
                message.empty() ? signal->close() : signal->push(std::move(message), std::move(room));
            },
            answer.text_size);
        answer.request.reset();
        if (auto at_once = signal->end_inline()) pending.messages.push_back(std::move(*at_once));
        else pending = signal->take();
        if (!taken) co_return co_await write_plain(c, session_busy(), version, keep_alive);
    } else {
        ended = !answer.session->attach(signal);
        pending = signal->take();
    }
    // Nearly every answer comes well within the keep-alive interval: nothing is written before it, so it
    // goes out as one complete body in one write. Nothing may suspend between the take and the wait.
    if (is_request && pending.messages.empty() && !pending.closed) {
        signal->allow_direct(c.stream.socket(), event_answer_head(answer, version, keep_alive));
        co_await wait_for(*signal);
        auto direct = signal->end_direct();
        using Outcome = StreamSignal::Direct::Outcome;
        if (direct.outcome == Outcome::whole) co_return true;
        if (direct.outcome == Outcome::failed) co_return false;
        if (direct.outcome == Outcome::part) co_return co_await write_all_now(c, asio::buffer(direct.rest));
        pending = signal->take();
    }
    if (is_request && !pending.messages.empty())
        co_return co_await send_event_answer(c, answer, pending.messages.front(), version, keep_alive);

    beast_http::response<beast_http::empty_body> response{status::ok, version};
    add_sse_headers(response, answer);
    const bool chunked = version >= 11;
    if (chunked) response.chunked(true);
    else keep_alive = false;
    response.keep_alive(keep_alive);
    beast_http::response_serializer<beast_http::empty_body> serializer{response};
    c.stream.expires_after(write_timeout);
    if (auto [ec, n] = co_await beast_http::async_write_header(c.stream, serializer, nothrow); ec) co_return false;
    if (!co_await write_chunk(c, sse::priming, chunked)) co_return false;

    bool healthy = true;
    while (healthy && !ended) {
        // Nothing may suspend between this check and the wait, or a wake-up could be lost.
        auto more = signal->take();
        pending.messages.insert(pending.messages.end(), std::make_move_iterator(more.messages.begin()),
                                std::make_move_iterator(more.messages.end()));
        pending.closed = pending.closed || more.closed;
        if (pending.messages.empty() && !pending.closed) {
            if (co_await wait_for(*signal)) healthy = co_await write_chunk(c, sse::keep_alive, chunked);
            continue;
        }
        for (auto& message : pending.messages) {
            sse::frame_message(message.text);
            healthy = chunked ? co_await write_answer(c, beast_http::make_chunk(asio::buffer(message.text)), message.room,
                                                      message.text)
                              : co_await write_answer(c, asio::buffer(message.text), message.room, message.text);
            if (!healthy) break;
            message = {};
            if (is_request) ended = true;  // a request has exactly one response
        }
        pending.messages.clear();
        if (pending.closed) ended = true;
    }
    if (!is_request) answer.session->detach(signal.get());
    if (!healthy) co_return false;
    if (!chunked) co_return false;  // the body ends when the connection does
    c.stream.expires_after(write_timeout);
    auto [ec, n] = co_await asio::async_write(c.stream, beast_http::make_chunk_last(), nothrow);
    co_return !ec;
}

// The parser refused what the peer sent (as opposed to the peer leaving, a timeout or shutdown).
bool is_malformed_request(const boost::system::error_code& ec) {
    static const auto& parse_category = beast_http::make_error_code(beast_http::error::end_of_stream).category();
    return ec.category() == parse_category && ec != beast_http::error::end_of_stream &&
           ec != beast_http::error::partial_message;
}

// Before closing on a body we did not read, take in what the peer still sends for a moment, so
// it sees our answer instead of a reset.
asio::awaitable<void> drain_unread(ConnectionState& c) {
    static constexpr std::size_t max_drain = 16 * 1024 * 1024;
    boost::system::error_code ignored;
    c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    c.phase.store(ConnectionState::Phase::told, std::memory_order_relaxed);
    std::vector<char> scratch(64 * 1024);
    std::size_t drained = 0;
    c.stream.expires_after(linger_timeout);
    while (drained < max_drain) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), nothrow);
        if (ec) break;
        c.hear();
        drained += n;
    }
}

std::string_view buffer_text(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

struct Head {
    std::size_t size = 0;  // 0: it grew past the limit
    bool crlf = true;      // false: a line of it ends in a bare line feed, which the parser does not take
};

bool every_lf_after_cr(std::string_view text) {
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1))
        if (lf == 0 || text[lf - 1] != '\r') return false;
    return true;
}

// Empty lines before a request line, as some clients send after a body, belong to no request.
std::size_t leading_empty_lines(std::string_view have) {
    std::size_t skip = 0;
    while (have.substr(skip, 2) == "\r\n") skip += 2;
    return skip;
}

// The whole request header at the start of `have`, its end an empty line whether lines end in CR LF or in a bare
// LF; nullopt while it is not all there. The search resumes at `searched`, where an earlier one stopped.
std::optional<Head> find_head(std::string_view have, std::size_t searched) {
    for (std::size_t lf = have.find('\n', searched); lf != std::string_view::npos; lf = have.find('\n', lf + 1)) {
        std::size_t size = 0;
        if (lf + 1 < have.size() && have[lf + 1] == '\n') size = lf + 2;
        else if (lf + 2 < have.size() && have[lf + 1] == '\r' && have[lf + 2] == '\n') size = lf + 3;
        if (size != 0) return Head{size, every_lf_after_cr(have.substr(0, size))};
    }
    if (have.size() >= max_header_bytes) return Head{};
    return std::nullopt;
}

// Arms the head watch for c's deadline unless it is already armed no later.
void watch_head(const std::shared_ptr<ConnectionState>& connection) {
    ConnectionState& c = *connection;
    if (c.head_watch.expiry() <= c.head_deadline) return;
    c.head_watch.expires_at(c.head_deadline);  // a wait armed for later ends as aborted
    c.head_watch.async_wait([connection](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // armed again meanwhile, or the connection ended
        ConnectionState& c = *connection;
        c.head_watch.expires_at(ConnectionState::Clock::time_point::max());  // unarmed
        if (c.head_deadline == ConnectionState::Clock::time_point::max()) return;
        if (ConnectionState::Clock::now() < c.head_deadline) {
            try {
                return watch_head(connection);
            } catch (...) {
                // Unwatched, the read could wait for ever: it ends now instead.
            }
        }
        boost::system::error_code ignored;
        c.stream.socket().cancel(ignored);  // the read ends, and with it the connection
    });
}

// A TLS record of type handshake: a client with https:// in its URL, which would otherwise wait out the head limit.
bool opens_tls(std::string_view have) { return !have.empty() && have.front() == '\x16'; }

std::string peer_text(ConnectionState& c) {
    boost::system::error_code ec;
    const auto peer = c.stream.socket().remote_endpoint(ec);
    return ec ? std::string("unknown") : endpoint_text(peer);
}

void warn_tls(ConnectionState& c) {
    if (log::first_time("tls to plain http"))
        log::warn(texts::http::log_target, texts::http::tls_to_plain_http, {{"peer", peer_text(c)}});
}

// Reads until the buffer holds a whole request header; nullopt when the peer left, `deadline` passed or
// shutdown cancelled the read. The reads go to the socket itself, watched by the connection's head watch, so a
// request costs no timer of its own.
asio::awaitable<std::optional<Head>> read_head(const std::shared_ptr<ConnectionState>& connection,
                                               beast::flat_buffer& buffer, ConnectionState::Clock::time_point deadline) {
    ConnectionState& c = *connection;
    struct Awaited {
        ConnectionState& c;
        ~Awaited() { c.head_deadline = ConnectionState::Clock::time_point::max(); }
    } awaited{c};
    c.head_deadline = deadline;
    std::size_t searched = 0;
    for (;;) {
        if (const std::size_t skip = leading_empty_lines(buffer_text(buffer)); skip > 0) {
            buffer.consume(skip);
            searched = 0;
        }
        const std::string_view have = buffer_text(buffer);
        if (opens_tls(have)) {
            warn_tls(c);
            co_return std::nullopt;
        }
        if (auto head = find_head(have, searched)) co_return head;
        searched = have.size() < 2 ? 0 : have.size() - 2;
        if (ConnectionState::Clock::now() >= deadline || c.stop) co_return std::nullopt;
        watch_head(connection);
        auto [ec, n] = co_await c.stream.socket().async_read_some(buffer.prepare(16 * 1024), nothrow);
        if (ec) co_return std::nullopt;
        c.hear();
        buffer.commit(n);
    }
}

// Feeds the parser from the buffer, reading more as it asks, until `done`. The parser runs here, not inside
// a read's completion, so what it throws (a trailer field too large for its table, say) reaches the
// connection's own handling.
template <class Done>
asio::awaitable<boost::system::error_code> parse_until(ConnectionState& c, beast::flat_buffer& buffer,
                                                       beast_http::request_parser<MessageBody>& parser, Done done) {
    boost::system::error_code ec;
    while (!done(parser)) {
        if (buffer.size() > 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != beast_http::error::need_more) co_return ec;
            const bool stuck = ec == beast_http::error::need_more || used == 0;
            ec = {};
            if (!stuck) continue;
        }
        const std::size_t room = std::min<std::size_t>(64 * 1024, buffer.max_size() - buffer.size());
        if (room == 0) co_return beast_http::error::buffer_overflow;
        auto [read_error, n] = co_await c.stream.async_read_some(buffer.prepare(room), nothrow);
        buffer.commit(n);
        if (read_error == asio::error::eof) {
            if (!parser.got_some()) co_return beast_http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (read_error) co_return read_error;
    }
    co_return ec;
}

bool body_follows(const beast_http::request_parser<MessageBody>& parser) { return !parser.is_done(); }

// A transfer coding whose last is not chunked leaves the body's end unknown.
bool unframed_body(const beast_http::request_parser<MessageBody>& parser) {
    return !parser.chunked() && parser.get().count(beast_http::field::transfer_encoding) > 0;
}

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const beast_http::request_header<>& header) {
    const auto expect = header.find(beast_http::field::expect);
    return expect != header.end() && beast::iequals(expect->value(), "100-continue");
}

// A refused token is told at debug level with what the header held instead, never the token.
void log_refused(ConnectionState& c, BearerVerdict verdict) {
    namespace txt = texts::http;
    const std::string_view reason = verdict == BearerVerdict::missing      ? txt::authorization_missing
                                    : verdict == BearerVerdict::not_bearer ? txt::authorization_not_bearer
                                                                           : txt::authorization_other_token;
    log::debug(txt::log_target, txt::token_refused,
               {{"peer", peer_text(c)}, {"authorization", log::quoted(reason)}});
}

// How far the current request got, so that a failure is answered as far as it still may be.
struct Progress {
    enum class Stage { waiting, read, answering } stage = Stage::waiting;  // read: its head is here
    bool authorized = false;
};

enum class Unread { keep, drain };

// An answer after which the connection closes; with `drain`, a body we did not read is taken in for a moment.
// `answer` must outlive the wait: a named object, never a temporary.
asio::awaitable<void> refuse(ConnectionState& c, Progress& progress, const PlainAnswer& answer, unsigned version,
                             Unread unread) {
    progress.stage = Progress::Stage::answering;
    co_await write_plain(c, answer, version, false);
    if (unread == Unread::drain) co_await drain_unread(c);
}

// Serves requests until the peer leaves, a request ends the connection, or shutdown stops it.
asio::awaitable<void> serve_requests(const std::shared_ptr<ConnectionState>& connection, Endpoint& endpoint,
                                     Connections& connections, bool trusted, beast::flat_buffer& buffer,
                                     Progress& progress) {
    ConnectionState& c = *connection;
    const auto too_large = message_too_large();
    const auto bad_request = text_answer(status::bad_request, texts::http::bad_request);
    const auto refused = unauthorized();
    while (!c.stop) {
        progress = {};
        // Another request already here waits its turn behind other connections' work, so a client that
        // pipelines many does not hold the event loop until they are all answered.
        if (buffer.size() > 0) co_await asio::post(c.stream.get_executor(), asio::use_awaitable);
        // The raw header first: the token is checked on the bytes as sent, before any parsing.
        const auto wait = trusted ? ConnectionState::Clock::duration(idle_read_timeout)
                                  : ConnectionState::Clock::duration(head_timeout);
        c.stream.expires_after(wait);
        c.idle = true;
        const auto head = co_await read_head(connection, buffer, ConnectionState::Clock::now() + wait);
        c.idle = false;
        if (!head) co_return;
        c.phase.store(ConnectionState::Phase::answering, std::memory_order_relaxed);
        if (head->size == 0) {
            co_await refuse(c, progress, bad_request, 11, Unread::keep);
            co_return;
        }
        progress.stage = Progress::Stage::read;
        const BearerVerdict verdict =
            endpoint.bearer(first_authorization(std::string_view(buffer_text(buffer).substr(0, head->size))));
        const bool authorized = verdict == BearerVerdict::match;
        progress.authorized = authorized;
        if (!authorized) log_refused(c, verdict);
        if (authorized && !trusted) {
            if (!connections.trust(c)) co_return;  // closed to make room meanwhile
            trusted = true;
        }
        if (!head->crlf) {
            // Lines ended by a bare line feed: answered, but nothing after them can be framed.
            co_await refuse(c, progress, authorized ? bad_request : refused, 11,
                            authorized ? Unread::keep : Unread::drain);
            co_return;
        }

        beast_http::request_parser<MessageBody> parser;
        parser.header_limit(max_header_bytes);
        parser.body_limit(max_body_bytes);
        // The whole header is already in the buffer: parsed in place, with no read or posted completion.
        auto parse_error = co_await parse_until(c, buffer, parser, [](const auto& p) { return p.is_header_done(); });
        const bool parsed_ok = !parse_error || parse_error == beast_http::error::body_limit;
        const unsigned version = parsed_ok ? parser.get().version() : 11;

        if (!authorized) {
            // The connection then closes, so one that never shows the token holds its slot for one head at most.
            co_await refuse(c, progress, refused, version, Unread::drain);
            co_return;
        }
        // The session the request names is busy from here until its answer is written, so it is never the one
        // that a new session takes the place of.
        const auto session = parsed_ok ? endpoint.session_of(parser.get()) : nullptr;
        std::optional<HttpSession::Activity> active;
        if (session) active.emplace(*session);

        // An announced body over the limit is refused before any of it is read.
        if (parse_error == beast_http::error::body_limit ||
            (!parse_error && parser.content_length().value_or(0) > max_body_bytes)) {
            co_await refuse(c, progress, too_large, version, Unread::drain);
            co_return;
        }
        if (parse_error) {
            if (is_malformed_request(parse_error)) co_await refuse(c, progress, bad_request, 11, Unread::keep);
            co_return;
        }
        if (unframed_body(parser)) {
            co_await refuse(c, progress, bad_request, version, Unread::drain);
            co_return;
        }
        bool keep_alive = parser.get().keep_alive();
        if (body_follows(parser)) {
            c.stream.expires_after(idle_read_timeout);
            if (version >= 11 && expects_continue(parser.get())) {
                // The client waits for this before it sends the body.
                auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(continue_line), nothrow);
                if (ec) co_return;
            }
            parser.eager(true);
            const auto body_error = co_await parse_until(c, buffer, parser, [](const auto& p) { return p.is_done(); });
            if (body_error == beast_http::error::body_limit) {
                co_await refuse(c, progress, too_large, version, Unread::drain);
                co_return;
            }
            if (body_error) {
                // A body that cannot be framed (a bad chunk size, say) is the client's fault: tell it.
                if (is_malformed_request(body_error))
                    co_await refuse(c, progress, bad_request, version, Unread::drain);
                co_return;
            }
        }
        Request request = parser.release();
        Answer answer = endpoint.route(request);
        keep_alive = keep_alive && !c.stop;
        progress.stage = Progress::Stage::answering;
        bool written = false;
        if (auto* p = std::get_if<PlainAnswer>(&answer)) written = co_await write_plain(c, *p, version, keep_alive);
        else written = co_await serve_stream(c, std::get<StreamAnswer>(answer), version, keep_alive);
        answer = PlainAnswer{};
        if (!written || !keep_alive) co_return;
    }
}

}  // namespace

FirstHead peek_first_head(ConnectionState& c, const Endpoint& endpoint) {
    auto& socket = c.stream.socket();
    // As far as a head we would take may reach, so a large one is judged as the whole head it is.
    static thread_local std::vector<char> peeked(max_header_bytes);
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    const std::size_t n = ec ? 0 : socket.receive(asio::buffer(peeked), asio::socket_base::message_peek, ec);
    if (ec || n == 0) {
#ifdef TCP_INFO
        // The system resent its handshake answer after the deferred accept's second of silence.
        tcp_info info{};
        socklen_t size = sizeof info;
        c.held_back = ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                      info.tcpi_total_retrans > 0;
#endif
        return c.held_back ? FirstHead::held_back : FirstHead::nothing;
    }
    c.hear();
    std::string_view have(peeked.data(), n);
    have.remove_prefix(leading_empty_lines(have));
    if (opens_tls(have)) return FirstHead::tls;
    const auto head = find_head(have, 0);
    if (!head || head->size == 0 || !head->crlf) return FirstHead::part;
    return endpoint.bearer(first_authorization(have.substr(0, head->size))) == BearerVerdict::match
               ? FirstHead::token
               : FirstHead::no_token;
}

asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionState> connection, Endpoint& endpoint,
                                       Connections& connections, bool trusted) {
    ConnectionState& c = *connection;
    bool failed = false;
    Progress progress;
    try {
        beast::flat_buffer buffer(max_buffer_bytes);
        co_await serve_requests(connection, endpoint, connections, trusted, buffer, progress);
    } catch (...) {
        // A failure inside one connection ends that connection only.
        failed = true;
    }
    if (failed && progress.stage == Progress::Stage::read) {
        try {
            const auto answer = progress.authorized ? text_answer(status::bad_request, texts::http::bad_request)
                                                    : unauthorized();
            co_await refuse(c, progress, answer, 11, Unread::drain);
        } catch (...) {
            // The answer to a failure failed too; closing is all that is left.
        }
    }
    boost::system::error_code ignored;
    c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    c.stream.close();
    c.head_watch.cancel();  // its wait holds the connection
    connections.remove(c);
}

}  // namespace tarnwick::http
