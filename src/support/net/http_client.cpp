#include "support/net/http_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "support/core/texts/http_client.hpp"
#include "support/log/log.hpp"
#include "support/log/once.hpp"
#include "support/net/cancel.hpp"
#include "support/net/proxy.hpp"
#include "support/net/transfer.hpp"
#include "support/url/url.hpp"

namespace tarnwick::net {

namespace {

namespace txt = texts::http_client;

constexpr int max_redirects = 10;

std::string_view kind_text(FailureKind kind) noexcept {
    switch (kind) {
        case FailureKind::send: return txt::send;
        case FailureKind::redirect: return txt::redirect;
        case FailureKind::body: return txt::body;
        case FailureKind::decode: return txt::decode;
        case FailureKind::builder: return txt::builder;
        case FailureKind::too_large: return txt::too_large;
    }
    return txt::send;
}

// `shown`: the URL as the text shows it.
std::string failure_message(FailureKind kind, std::string_view shown) {
    return std::string(kind_text(kind)).append(txt::for_url).append(shown).append(txt::for_url_close);
}

// A transport failure's message as log lines show it: its URL redacted as every URL on standard error.
std::string logged_message(const TransportError& e) { return failure_message(e.kind(), url::redacted(e.url())); }

bool is_token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Refuses what could not travel as given, or would let a value smuggle in more header lines.
void check_sendable(const Request& request) {
    constexpr std::array<std::string_view, 6> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(methods.begin(), methods.end(), request.method) == methods.end())
        throw TransportError(FailureKind::builder, request.url, std::string(txt::bad_method));
    for (const auto& h : request.headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char))
            throw TransportError(FailureKind::builder, request.url, std::string(txt::bad_header_name));
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw TransportError(FailureKind::builder, request.url, std::string(txt::bad_header_value));
    }
}

bool is_web_url(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

bool carries_body(const Request& request) noexcept { return request.body.has_value() || request.source != nullptr; }

bool is_write(std::string_view method) noexcept { return method != "GET" && method != "HEAD"; }

bool is_redirect(long status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return detail::same_name(h.name, n); });
    });
}

// Each hop gets what is left of the request's total limit, so that redirects cannot stretch it.
class TotalLimit {
public:
    explicit TotalLimit(const TimeLimits& limits) : limits_(limits) {
        if (limits.total) deadline_ = std::chrono::steady_clock::now() + *limits.total;
    }
    TimeLimits for_next_hop() const {
        TimeLimits hop = limits_;
        if (deadline_) {
            const auto left = *deadline_ - std::chrono::steady_clock::now();
            hop.total = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        return hop;
    }

private:
    TimeLimits limits_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return detail::same_name(h.name, name); });
}

std::string origin_text(const url::Url& u) {
    std::string out = std::string(u.scheme()) + "://" + std::string(u.host());
    if (const auto port = u.port()) out += ":" + std::to_string(*port);
    return out;
}

// The same request at another origin, its query kept and its path at most with a base path put before it or taken
// away: the instance itself answers there, as when it sends every http:// request to https://. A redirect
// elsewhere (a signed link to object storage) hands the request on.
bool same_request(const url::Url& from, const url::Url& to) {
    const std::string_view a = from.path(), b = to.path();
    return from.query() == to.query() && std::min(a.size(), b.size()) > 1 && (a.ends_with(b) || b.ends_with(a));
}

// The instance answers at another origin, where the token (or the body) does not go: FORGEJO_HOST names the wrong
// one. Said once, whichever origins a peer names.
void warn_instance_elsewhere(const url::Url& from, const url::Url& to) {
    if (!log::first_time("instance at another origin")) return;
    log::warn(txt::log_target, txt::other_origin, {{"from", origin_text(from)}, {"to", origin_text(to)}});
}

// A write redirected elsewhere is not sent there, whatever answers there: said once, whichever URLs a peer names.
void warn_write_elsewhere(const url::Url& from, const url::Url& to) {
    if (!log::first_time("write at another origin")) return;
    log::warn(txt::log_target, txt::write_elsewhere,
              {{"from", url::redacted(from.href())}, {"to", url::redacted(to.href())}});
}

// What the request was handed on to refused it; said once for each status, whichever origins a peer names.
void warn_refused_elsewhere(const url::Url& from, const url::Url& to, long status) {
    if (!log::first_time("refused at another origin", std::to_string(status))) return;
    log::warn(txt::log_target, txt::refused_elsewhere,
              {{"from", origin_text(from)}, {"to", origin_text(to)}, {"status", std::to_string(status)}});
}

// The caller's sink sees only the answer that send() returns, never the body of a hop it follows.
class FinalAnswerSink final : public BodySink {
public:
    explicit FinalAnswerSink(BodySink& inner) : inner_(inner) {}
    bool accept(long status, const std::vector<Header>& headers) override {
        if (is_redirect(status) && has_header(headers, "Location")) return false;
        return inner_.accept(status, headers);
    }
    void write(std::string_view piece) override { inner_.write(piece); }
    Holding holding() const noexcept override { return inner_.holding(); }

private:
    BodySink& inner_;
};

}  // namespace

TransportError::TransportError(FailureKind kind, const std::string& url, std::string detail,
                               std::source_location where)
    : Error(failure_message(kind, url::without_credentials(url)), where), kind_(kind), url_(url) {
    if (!detail.empty()) caused_by(std::move(detail));
}

Error logged(const TransportError& error) {
    Error out(error.code(), logged_message(error), error.location());
    for (const auto& cause : error.causes()) out.caused_by(cause);
    return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (detail::same_name(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

namespace {

Response send_following(const Request& request) {
    check_sendable(request);
    auto current = url::Url::try_parse(request.url);
    if (!current || !is_web_url(*current)) throw TransportError(FailureKind::builder, request.url, std::string(txt::bad_url));

    std::string method = request.method;
    // The request's own headers and body go out until a redirect changes them.
    const std::vector<Header>* headers = &request.headers;
    const std::optional<std::string>* body = &request.body;
    BodySource* source = request.source;  // sent again from its first byte on every hop that keeps the body
    std::vector<Header> changed_headers;
    const std::optional<std::string> no_body;
    const auto drop_headers = [&](std::initializer_list<std::string_view> names) {
        if (headers != &changed_headers) changed_headers = *headers;
        headers = &changed_headers;
        remove_headers(changed_headers, names);
    };
    std::optional<FinalAnswerSink> final_only;
    BodySink* sink = request.sink;
    if (sink != nullptr && request.follow_redirects) sink = &final_only.emplace(*request.sink);
    const TotalLimit limits(request.limits);
    const url::Url origin = *current;
    // Redirects to another origin, told only when the answer at the end shows that they mattered: the first that
    // took the same request there and left the token behind, and the first that handed the request on.
    std::optional<std::pair<url::Url, url::Url>> token_left, handed_on;
    const auto answered = [&](Response response) {
        response.authorization_reached = has_header(*headers, "Authorization");
        if (response.status >= 400) {
            if (token_left) warn_instance_elsewhere(token_left->first, token_left->second);
            if (handed_on) warn_refused_elsewhere(handed_on->first, handed_on->second, response.status);
        }
        return response;
    };
    for (int followed = 0;; ++followed) {
        // User name and password in a URL are never sent: no request here authenticates that way.
        Response response =
            detail::perform({method, current->without_credentials(), headers, body, sink, limits.for_next_hop(), source});
        if (!request.follow_redirects || !is_redirect(response.status)) return answered(std::move(response));
        const auto location = response.header("Location");
        if (!location) return answered(std::move(response));
        if (followed == max_redirects)
            throw TransportError(FailureKind::redirect, current->href(), std::string(txt::too_many_redirects));
        auto next = url::Url::try_parse(*location, &*current);
        if (!next || !is_web_url(*next))
            throw TransportError(FailureKind::redirect, current->href(), std::string(txt::bad_location));
        // Browsers' rule: 303 asks for a GET, and 301/302 turn a POST into one.
        const bool to_get = (response.status == 303 && is_write(method)) ||
                            ((response.status == 301 || response.status == 302) && method == "POST");
        // What a request sends (a secret, a token) and what answers it stay with the origin it was meant for, and
        // so does a write: one that would be sent again elsewhere with its method is not, body or none. A 303 after
        // a write without a body, which asks for a GET of the outcome, is followed.
        if (!next->same_origin(origin) && (carries_body(request) || (is_write(method) && !to_get))) {
            if (same_request(*current, *next)) warn_instance_elsewhere(*current, *next);
            else warn_write_elsewhere(*current, *next);
            throw TransportError(FailureKind::redirect, current->href(),
                                 std::string(carries_body(request) ? txt::body_to_other_origin
                                                                   : txt::write_to_other_origin));
        }
        if (log::debug_enabled())
            log::debug(txt::log_target, txt::redirect_followed,
                       {{"status", std::to_string(response.status)},
                        {"method", to_get ? std::string("GET") : method},
                        {"url", url::redacted(next->href())}});
        if (to_get) {
            method = "GET";
            body = &no_body;
            source = nullptr;
            drop_headers({"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
        }
        // Credentials stay with the origin they were meant for, also on later hops back.
        if (!next->same_origin(*current)) {
            if (!same_request(*current, *next)) {
                if (!handed_on) handed_on.emplace(*current, *next);
            } else if (!token_left && has_header(*headers, "Authorization")) {
                token_left.emplace(*current, *next);
            }
            drop_headers({"Authorization", "Proxy-Authorization", "Cookie"});
        }
        current = std::move(next);
    }
}

std::string elapsed_ms(std::chrono::steady_clock::time_point started) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// The answer shows only the failure's first line; libcurl's own reason is told here, at debug level, and at
// the default level for the first request in the process that got no answer at all.
void log_failure(const Request& request, const std::exception& failure, const std::string& ms) {
    const auto* error = dynamic_cast<const Error*>(&failure);
    const auto* transport = dynamic_cast<const TransportError*>(&failure);
    const std::string shown = url::redacted(request.url);
    if (transport && transport->curl_reason()) {
        const CurlReason& curl = *transport->curl_reason();
        const bool first = transport->kind() == FailureKind::send && !detail::current_call_cancelled() &&
                           log::first_time("no answer");
        if (!first && !log::debug_enabled()) return;
        std::vector<log::Field> fields = {{"method", request.method}, {"url", shown}};
        // The hop that failed, which a redirect may have taken to another host than the request's.
        const auto hop = url::Url::try_parse(transport->url());
        const auto proxy = hop ? proxy_for(*hop) : std::nullopt;
        if (proxy) fields.insert(fields.end(), {{"proxy", shown_proxy(proxy->value)}, {"proxy_from", proxy->variable}});
        fields.insert(fields.end(), {{"error", log::quoted(logged_message(*transport))},
                                     {"curl_code", std::to_string(curl.code)},
                                     {"curl_text", log::quoted(curl.text)},
                                     {"curl_error", log::quoted(curl.buffer)},
                                     {"ms", ms}});
        if (first) log::warn(txt::log_target, proxy ? txt::no_answer_through_proxy : txt::no_answer, fields);
        else log::debug(txt::log_target, txt::request_failed, fields);
        return;
    }
    std::string text = error ? one_line(*error) : std::string(failure.what());
    if (transport) text.replace(0, transport->message().size(), logged_message(*transport));
    log::debug(txt::log_target, txt::request_failed,
               {{"method", request.method}, {"url", shown}, {"error", log::quoted(text)}, {"ms", ms}});
}

}  // namespace

Response send(const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    try {
        Response response = send_following(request);
        if (log::debug_enabled())
            log::debug(txt::log_target, txt::request_done,
                       {{"method", request.method},
                        {"url", url::redacted(request.url)},
                        {"status", std::to_string(response.status)},
                        {"ms", elapsed_ms(started)}});
        return response;
    } catch (const std::exception& failure) {
        log_failure(request, failure, elapsed_ms(started));
        throw;
    }
}

void hand_over(Response& response, BodySink* sink) {
    if (sink == nullptr || response.streamed || !sink->accept(response.status, response.headers)) return;
    sink->write(response.body);
    response.body.clear();
    response.streamed = true;
}

std::string_view reason_phrase(long status) noexcept {
    for (const auto& [code, phrase] : txt::reason_phrases)
        if (code == status) return phrase;
    return {};
}

}  // namespace tarnwick::net
