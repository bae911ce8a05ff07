#include "support/net/http_client.hpp"
#include "support/net/cancel.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"

namespace tarnwick::net {
namespace {

using tarnwick::testing::LoopbackServer;
using tarnwick::testing::Received;

LoopbackServer::Handler always(std::string reply) {
    return [reply](const Received&, std::size_t) { return reply; };
}

// Sends and expects a TransportError, which it returns.
TransportError failure_of(const Request& request) {
    try {
        send(request);
    } catch (const TransportError& e) {
        return e;
    }
    ADD_FAILURE() << "no TransportError for " << request.url;
    return TransportError(FailureKind::send, request.url, "");
}

bool mentions(const Error& e, std::string_view text) {
    if (e.message().find(text) != std::string::npos) return true;
    for (const auto& cause : e.causes())
        if (cause.find(text) != std::string::npos) return true;
    return false;
}

std::uint16_t unused_port() {
    LoopbackServer probe(always(""));
    return probe.port();  // closed again when the probe ends
}

TEST(HttpClient, GetSendsHeadersAndReadsTheWholeAnswer) {
    const std::string body("line one\n\0binary\xff", 17);
    LoopbackServer server(always(LoopbackServer::answer(200, body, "X-B: 1\r\nX-A: 2\r\nx-a:   3  \r\n")));
    const Response r = send({"GET", server.base() + "/path?q=1",
                             {{"Authorization", "token abc"}, {"User-Agent", "tests/1"}, {"X-Empty", ""}}});

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(r.authorization_reached);
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].name, "X-B");
    EXPECT_EQ(r.headers[1].value, "2");
    EXPECT_EQ(r.headers[2].name, "x-a");
    EXPECT_EQ(r.headers[2].value, "3");
    EXPECT_EQ(r.header("X-A"), "2");
    EXPECT_EQ(r.header("content-length"), "17");
    EXPECT_EQ(r.header("X-Missing"), std::nullopt);

    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/path?q=1");
    EXPECT_EQ(got[0].header("Authorization"), "token abc");
    EXPECT_EQ(got[0].header("User-Agent"), "tests/1");
    EXPECT_EQ(got[0].header("X-Empty"), "");
    EXPECT_EQ(got[0].header("Content-Length"), std::nullopt);
    EXPECT_EQ(got[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, HeadReturnsWithoutWaitingForTheAnnouncedBody) {
    LoopbackServer server(always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                 "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"));
    const Response r = send({"HEAD", server.base() + "/file"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpClient, SendsBodiesExactlyAsGiven) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::vector<Header> headers;
        std::optional<std::string> content_length;  // as the server sees it
        std::optional<std::string> content_type;
    };
    const std::string binary("{\"a\":1}\0\r\n\xfe", 11);
    const std::string large(3 << 20, 'x');  // big enough that curl would otherwise ask for 100-continue
    const Case cases[] = {
        {"POST", binary, {}, "11", std::nullopt},
        {"POST", "{}", {{"Content-Type", "application/json"}}, "2", "application/json"},
        {"POST", std::nullopt, {}, "0", std::nullopt},
        {"POST", large, {}, std::to_string(large.size()), std::nullopt},
        {"PUT", "", {}, "0", std::nullopt},
        {"PUT", std::nullopt, {}, "0", std::nullopt},
        {"PUT", large, {}, std::to_string(large.size()), std::nullopt},
        {"PATCH", "{\"b\":2}", {{"Content-Type", "application/json"}}, "7", "application/json"},
        {"DELETE", std::nullopt, {}, std::nullopt, std::nullopt},
        {"DELETE", "[1]", {}, "3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.body ? c.body->size() : 0));
        LoopbackServer server(always(LoopbackServer::answer(201, "done")));
        const Response r = send({c.method, server.base() + "/upload", c.headers, c.body});
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.body, "done");
        const auto got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, c.method);
        EXPECT_EQ(got[0].body, c.body.value_or(""));
        EXPECT_EQ(got[0].header("Content-Length"), c.content_length);
        EXPECT_EQ(got[0].header("Content-Type"), c.content_type);
        EXPECT_EQ(got[0].header("Expect"), std::nullopt);
    }
}

// One thread's handle carries nothing of one request's method, body or headers into the next.
TEST(HttpClient, EachRequestOnTheSameHandleSendsOnlyItsOwnMethodBodyAndHeaders) {
    struct Step {
        std::string method;
        std::optional<std::string> body;
        std::vector<Header> headers;
        std::optional<std::string> content_length;  // as the server sees it
    };
    const std::vector<Header> json_type = {{"Content-Type", "application/json"}};
    const Step steps[] = {
        {"GET", std::nullopt, {{"Authorization", "token a"}}, std::nullopt},
        {"HEAD", std::nullopt, {{"Authorization", "token a"}}, std::nullopt},
        {"GET", std::nullopt, {}, std::nullopt},
        {"POST", "{}", json_type, "2"},
        {"GET", std::nullopt, json_type, std::nullopt},
        {"PATCH", "{\"b\":2}", {}, "7"},
        {"HEAD", std::nullopt, {}, std::nullopt},
        {"POST", std::nullopt, {}, "0"},
        {"DELETE", std::nullopt, {}, std::nullopt},
        {"GET", std::nullopt, {{"Authorization", "token b"}}, std::nullopt},
        {"PUT", "x", {{"Authorization", "token b"}}, "1"},
        {"DELETE", "[1]", {}, "3"},
        {"GET", std::nullopt, {}, std::nullopt},
    };
    // HEAD answers announce a body they do not carry, so the connection stays usable for the next step.
    LoopbackServer server([](const Received& r, std::size_t) {
        return r.method == "HEAD" ? std::string("HTTP/1.1 200 X\r\nContent-Length: 4\r\n\r\n")
                                  : LoopbackServer::answer(200, "done");
    });
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(std::to_string(i) + " " + step.method);
        const Response r = send({step.method, server.base() + "/x", step.headers, step.body});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, step.method == "HEAD" ? "" : "done");
        const auto got = server.requests();
        ASSERT_EQ(got.size(), i + 1);
        EXPECT_EQ(got[i].method, step.method);
        EXPECT_EQ(got[i].body, step.body.value_or(""));
        EXPECT_EQ(got[i].header("Content-Length"), step.content_length);
        for (const char* name : {"Authorization", "Content-Type"}) {
            const auto given = std::find_if(step.headers.begin(), step.headers.end(),
                                            [&](const Header& h) { return h.name == name; });
            EXPECT_EQ(got[i].header(name), given == step.headers.end() ? std::nullopt
                                                                       : std::optional<std::string>(given->value))
                << name;
        }
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, SameOriginRedirectKeepsAuthorizationAndRewritesMethodsAsBrowsersDo) {
    struct Case { std::string method; int status; std::string then_method; bool body_kept; };
    const Case cases[] = {
        {"GET", 302, "GET", false},     {"POST", 301, "GET", false},    {"POST", 302, "GET", false},
        {"POST", 303, "GET", false},    {"POST", 307, "POST", true},    {"PUT", 308, "PUT", true},
        {"PUT", 303, "GET", false},     {"HEAD", 303, "HEAD", false},   {"DELETE", 302, "DELETE", false},
        {"PATCH", 301, "PATCH", true},
    };
    // One origin for all cases: a server each would fill the handle set's two kept connections with servers
    // already gone, and of three last used in the same millisecond libcurl may close the one just used.
    std::atomic<const Case*> current{nullptr};
    LoopbackServer server([&](const Received&, std::size_t seen) {
        const Case& c = *current;
        return seen % 2 == 0 ? LoopbackServer::answer(c.status, "", "Location: /next?x=1\r\n")
                             : LoopbackServer::answer(200, c.then_method == "HEAD" ? "" : "landed");
    });
    std::size_t earlier = 0;  // requests of the cases before
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.status));
        current = &c;
        const std::optional<std::string> body =
            c.method == "GET" || c.method == "HEAD" || c.method == "DELETE" ? std::nullopt
                                                                            : std::optional<std::string>("payload");
        const Response r = send({c.method, server.base() + "/start",
                                 {{"Authorization", "token abc"}, {"Content-Type", "text/plain"}}, body});
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.authorization_reached);
        const auto got = server.requests();
        ASSERT_EQ(got.size(), earlier + 2);
        const Received& hop = got[earlier + 1];
        earlier = got.size();
        EXPECT_EQ(hop.method, c.then_method);
        EXPECT_EQ(hop.target, "/next?x=1");
        EXPECT_EQ(hop.header("Authorization"), "token abc");
        EXPECT_EQ(hop.body, c.body_kept ? "payload" : "");
        EXPECT_EQ(hop.header("Content-Type").has_value(), c.then_method == c.method);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(HttpClient, RedirectToAnotherPortArrivesWithoutCredentials) {
    std::uint16_t first_port = 0;
    LoopbackServer other([&](const Received&, std::size_t) {
        return LoopbackServer::answer(302, "", "Location: http://127.0.0.1:" + std::to_string(first_port) +
                                                   "/back\r\n");
    });
    LoopbackServer first([&](const Received& r, std::size_t) {
        return r.target == "/back" ? LoopbackServer::answer(200, "home")
                                   : LoopbackServer::answer(307, "", "Location: " + other.base() + "/away\r\n");
    });
    first_port = first.port();

    const Response r = send({"GET", first.base() + "/start",
                             {{"Authorization", "token secret"}, {"Cookie", "s=1"}, {"X-Trace", "t"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "home");
    EXPECT_FALSE(r.authorization_reached);  // the origin that answered was not sent the token

    const auto away = other.requests();
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(away[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(away[0].header("X-Trace"), "t");
    const auto home = first.requests();
    ASSERT_EQ(home.size(), 2u);
    EXPECT_EQ(home[0].header("Authorization"), "token secret");
    EXPECT_EQ(home[1].header("Authorization"), std::nullopt);  // once dropped, it stays dropped
}

// What a request sends and what answers it stay with its origin; a read is redirected anywhere.
TEST(HttpClient, RequestWithABodyIsNeverRedirectedToAnotherOrigin) {
    LoopbackServer other(always(LoopbackServer::answer(200, "elsewhere")));
    struct Case { std::string method; int status; };
    const Case cases[] = {{"POST", 307}, {"PUT", 308}, {"POST", 302}, {"POST", 303}, {"PATCH", 301}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.status));
        LoopbackServer first(always(LoopbackServer::answer(c.status, "", "Location: " + other.base() + "/away\r\n")));
        const TransportError e = failure_of({c.method, first.base() + "/start?q=1",
                                             {{"Content-Type", "application/json"}}, R"({"secret":"s3cr3t"})"});
        EXPECT_EQ(e.kind(), FailureKind::redirect);
        EXPECT_EQ(e.message(), "error following redirect for url (" + first.base() + "/start?q=1)");
        EXPECT_EQ(first.requests().size(), 1u);
    }
    // The same host on another port, and another scheme on the same port, are other origins too.
    const std::string same_host = "http://localhost:" + std::to_string(other.port());
    const std::string other_scheme = "https://127.0.0.1:" + std::to_string(other.port()) + "/";
    for (const std::string& location : {same_host + "/away", other_scheme}) {
        SCOPED_TRACE(location);
        LoopbackServer first(always(LoopbackServer::answer(307, "", "Location: " + location + "\r\n")));
        EXPECT_EQ(failure_of({"POST", first.base() + "/start", {}, "x"}).kind(), FailureKind::redirect);
    }
    EXPECT_TRUE(other.requests().empty());

    LoopbackServer first(always(LoopbackServer::answer(307, "", "Location: " + other.base() + "/away\r\n")));
    for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(send({method, first.base() + "/start"}).status, 200);  // a read: followed as always
    }
    EXPECT_EQ(other.requests().size(), 2u);
}

// A write without a body is not sent again to another origin either, on every redirect that keeps its method; a
// 303, and a 301 or 302 that turns a POST into a GET, are followed there as a GET without the token.
TEST(HttpClient, WriteWithoutABodyIsNeverSentAgainToAnotherOrigin) {
    LoopbackServer other(always(LoopbackServer::answer(200, "elsewhere")));
    struct Case { std::string method; int status; bool followed; };
    const Case cases[] = {
        {"PUT", 301, false},    {"PUT", 302, false},    {"PUT", 307, false},    {"PUT", 308, false},
        {"DELETE", 301, false}, {"DELETE", 302, false}, {"DELETE", 307, false}, {"DELETE", 308, false},
        {"PATCH", 301, false},  {"PATCH", 308, false},  {"POST", 307, false},   {"POST", 308, false},
        {"PUT", 303, true},     {"DELETE", 303, true},  {"POST", 301, true},    {"POST", 302, true},
    };
    std::size_t reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.status));
        LoopbackServer first(always(LoopbackServer::answer(c.status, "", "Location: " + other.base() + "/away\r\n")));
        const Request request{c.method, first.base() + "/start", {{"Authorization", "token secret"}}};
        if (c.followed) {
            const Response r = send(request);
            EXPECT_EQ(r.body, "elsewhere");
            EXPECT_FALSE(r.authorization_reached);
            const auto away = other.requests();
            ASSERT_EQ(away.size(), reached + 1);
            EXPECT_EQ(away[reached].method, "GET");
            EXPECT_EQ(away[reached].header("Authorization"), std::nullopt);
            ++reached;
        } else {
            const TransportError e = failure_of(request);
            EXPECT_EQ(e.kind(), FailureKind::redirect);
            EXPECT_EQ(e.message(), "error following redirect for url (" + first.base() + "/start)");
            EXPECT_TRUE(mentions(e, "a write is not sent again to another origin"));
            EXPECT_EQ(other.requests().size(), reached);
        }
        EXPECT_EQ(first.requests().size(), 1u);
    }

    // Within the origin it is followed with its method and its token; a hop elsewhere after that is refused.
    LoopbackServer home([&](const Received& r, std::size_t) {
        if (r.target == "/start") return LoopbackServer::answer(308, "", "Location: /moved\r\n");
        if (r.target == "/moved") return LoopbackServer::answer(204, "");
        if (r.target == "/twice") return LoopbackServer::answer(308, "", "Location: /thrice\r\n");
        return LoopbackServer::answer(307, "", "Location: " + other.base() + "/away\r\n");
    });
    EXPECT_EQ(send({"DELETE", home.base() + "/start", {{"Authorization", "token secret"}}}).status, 204);
    EXPECT_EQ(failure_of({"DELETE", home.base() + "/twice"}).kind(), FailureKind::redirect);
    const auto got = home.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].method, "DELETE");
    EXPECT_EQ(got[1].header("Authorization"), "token secret");
    EXPECT_EQ(other.requests().size(), reached);
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    for (const int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        LoopbackServer server([&](const Received&, std::size_t seen) {
            return static_cast<int>(seen) < redirects
                       ? LoopbackServer::answer(302, "", "Location: /r" + std::to_string(seen + 1) + "\r\n")
                       : LoopbackServer::answer(200, "end");
        });
        const Request request{"GET", server.base() + "/r0"};
        if (redirects == 10) {
            EXPECT_EQ(send(request).body, "end");
        } else {
            const TransportError e = failure_of(request);
            EXPECT_EQ(e.kind(), FailureKind::redirect);
            EXPECT_EQ(e.message(), "error following redirect for url (" + server.base() + "/r10)");
        }
    }
}

TEST(HttpClient, RedirectsNotFollowedWhenDisabledOrWithoutLocation) {
    LoopbackServer server([](const Received& r, std::size_t) {
        return r.target == "/bare" ? LoopbackServer::answer(302, "no location")
                                   : LoopbackServer::answer(301, "moved", "Location: /elsewhere\r\n");
    });
    Request request{"GET", server.base() + "/moved"};
    request.follow_redirects = false;
    const Response kept = send(request);
    EXPECT_EQ(kept.status, 301);
    EXPECT_FALSE(kept.authorization_reached);  // it had none
    EXPECT_EQ(kept.header("Location"), "/elsewhere");
    EXPECT_EQ(send({"GET", server.base() + "/bare"}).body, "no location");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, UnusableLocationIsARedirectFailure) {
    for (const std::string location : {"http://[::1", "file:///etc/passwd", "mailto:someone@example.org"}) {
        SCOPED_TRACE(location);
        LoopbackServer server(always(LoopbackServer::answer(302, "", "Location: " + location + "\r\n")));
        const TransportError e = failure_of({"GET", server.base() + "/go"});
        EXPECT_EQ(e.kind(), FailureKind::redirect);
        EXPECT_EQ(e.message(), "error following redirect for url (" + server.base() + "/go)");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpClient, RefusedConnectionNamesTheUrlWithoutCredentials) {
    const std::string port = std::to_string(unused_port());
    const TransportError e = failure_of({"GET", "http://user:hunter2@127.0.0.1:" + port + "/x?y=1",
                                         {{"Authorization", "token topsecret"}}});
    EXPECT_EQ(e.kind(), FailureKind::send);
    EXPECT_EQ(e.message(), "error sending request for url (http://127.0.0.1:" + port + "/x?y=1)");
    EXPECT_EQ(e.causes().size(), 1u);
    EXPECT_FALSE(mentions(e, "hunter2"));
    EXPECT_FALSE(mentions(e, "topsecret"));
}

TEST(HttpClient, RequestsThatCannotBeSentAreBuilderErrors) {
    LoopbackServer server(always(LoopbackServer::answer(200)));
    const std::string ok = server.base() + "/";
    const Request cases[] = {
        {"GET", "not a url"},
        {"GET", "ftp://127.0.0.1/file"},
        {"GET", "file:///etc/passwd"},
        {"TRACE", ok},
        {"get", ok},
        {"GET", ok, {{"X-Token", "topsecret\r\nX-Injected: 1"}}},
        {"GET", ok, {{"X-Token", std::string("top\0secret", 10)}}},
        {"GET", ok, {{"Bad Name", "topsecret"}}},
        {"GET", ok, {{"", "topsecret"}}},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.method + " " + request.url);
        const TransportError e = failure_of(request);
        EXPECT_EQ(e.kind(), FailureKind::builder);
        EXPECT_EQ(e.message().rfind("builder error for url (", 0), 0u) << e.message();
        EXPECT_FALSE(mentions(e, "topsecret"));
    }
    EXPECT_EQ(failure_of({"GET", "https://me:hunter2@[::1/x"}).message(), "builder error for url (https://[::1/x)");
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, AnswerCutShortIsABodyFailure) {
    LoopbackServer server(always("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"));
    const TransportError e = failure_of({"GET", server.base() + "/short"});
    EXPECT_EQ(e.kind(), FailureKind::body);
    EXPECT_EQ(e.message(), "request or response body error for url (" + server.base() + "/short)");
}

// A listening socket on 127.0.0.1 at a free port, which `port` tells.
int listen_on_loopback(std::uint16_t& port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback peer: cannot listen");
    port = ntohs(addr.sin_port);
    return listener;
}

// A peer on a raw socket that answers the first request by writing `pieces` with `pause` before each.
class SlowPeer {
public:
    SlowPeer(std::vector<std::string> pieces, std::chrono::milliseconds pause) : listener_(listen_on_loopback(port_)) {
        thread_ = std::thread([this, pieces = std::move(pieces), pause] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
            for (const auto& piece : pieces) {
                std::unique_lock lock(mutex_);
                if (stop_cv_.wait_for(lock, pause, [this] { return stopping_; })) break;
                ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            }
            std::unique_lock lock(mutex_);
            stop_cv_.wait(lock, [this] { return stopping_; });
            close(fd);
        });
    }
    ~SlowPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_ = 0;  // before the listener, whose making sets it
    int listener_ = -1;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread thread_;
};

constexpr TimeLimits one_second_of_silence{std::chrono::seconds(10), std::chrono::seconds(1)};

TEST(HttpClient, DefaultTimeLimitsAreTensOfSeconds) {
    const TimeLimits limits;
    EXPECT_EQ(limits.connect, std::chrono::seconds(10));
    EXPECT_EQ(limits.silence, std::chrono::seconds(30));
    EXPECT_EQ(limits.head, std::nullopt);
    EXPECT_EQ(limits.total, std::nullopt);
    EXPECT_EQ(download_limits.head, std::chrono::minutes(10));
    EXPECT_EQ(download_limits.silence, limits.silence);
}

// A total limit cuts what keeps moving, and redirects share it rather than each getting its own.
TEST(HttpClient, TotalLimitEndsAnExchangeThatKeepsMoving) {
    std::vector<std::string> drip{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"};
    for (int i = 0; i < 40; ++i) drip.emplace_back("x");
    SlowPeer dripping(drip, std::chrono::milliseconds(300));
    LoopbackServer hopping([](const Received&, std::size_t seen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return LoopbackServer::answer(302, "", "Location: /hop" + std::to_string(seen + 1) + "\r\n");
    });
    for (const std::string& url : {dripping.base() + "/drip", hopping.base() + "/hop0"}) {
        SCOPED_TRACE(url);
        Request request{"GET", url};
        request.limits = one_second_of_silence;
        request.limits.total = std::chrono::seconds(2);
        const auto started = std::chrono::steady_clock::now();
        const TransportError e = failure_of(request);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(6));
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_NE(e.causes()[0].find("timed out"), std::string::npos) << e.causes()[0];  // curl's own wording
    }
}

// A silent peer is cut at the silence limit; a request with a head wait gives the answer's head that long to
// start, and once a byte of the answer came, the silence limit holds again.
TEST(HttpClient, SilentPeerIsCutAtTheLimitThatHoldsThen) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        seconds pause;                // before each piece
        std::optional<seconds> head;  // the request's head wait
        std::optional<FailureKind> kind;  // none: the answer is read whole
        std::string_view text;
        seconds limit;  // the one that cut it, as its cause names it
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nok";
    const Case cases[] = {
        {"no answer", {}, seconds(0), {}, FailureKind::send, "error sending request", seconds(1)},
        {"half a head", {"HTTP/1.1 200 OK\r\nContent-"}, seconds(0), {}, FailureKind::send, "error sending request",
         seconds(1)},
        {"half a body", {head}, seconds(0), {}, FailureKind::body, "request or response body error", seconds(1)},
        {"head after 2 s", {head + "ok"}, seconds(2), {}, FailureKind::send, "error sending request", seconds(1)},
        {"head after 2 s, within a head wait", {head + "ok"}, seconds(2), seconds(4), {}, "", seconds(0)},
        {"then 2 s without a byte of the body", {head, "ok"}, seconds(2), seconds(4), FailureKind::body,
         "request or response body error", seconds(1)},
        {"no head within the head wait", {}, seconds(0), seconds(3), FailureKind::send, "error sending request",
         seconds(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowPeer peer(c.pieces, c.pause);
        Request request{"GET", peer.base() + "/stall"};
        request.limits = one_second_of_silence;
        request.limits.head = c.head;
        if (!c.kind) {
            EXPECT_EQ(send(request).body, "okok");
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const TransportError e = failure_of(request);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, c.limit + c.pause + seconds(4));
        EXPECT_EQ(e.kind(), *c.kind);
        EXPECT_EQ(e.message(), std::string(c.text) + " for url (" + peer.base() + "/stall)");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0],
                  "operation timed out: nothing received or sent for " + std::to_string(c.limit.count()) + " seconds");
    }
}

TEST(HttpClient, PeerThatNeverTakesTheConnectionIsGivenUpOnAtTheConnectLimit) {
    // A listener whose queue is full drops further connection attempts unanswered.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        queued.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    Request request{"GET", url};
    request.limits.connect = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    const TransportError e = failure_of(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(e.kind(), FailureKind::send);
    EXPECT_EQ(e.message(), "error sending request for url (" + url + ")");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("Timeout"), std::string::npos) << e.causes()[0];  // curl's own wording
    for (int fd : queued) close(fd);
    close(listener);
}

TEST(HttpClient, TransferThatKeepsMovingIsNeverCut) {
    // Three seconds in all, never more than 400 ms without a byte, under a one-second silence limit.
    std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"};
    for (char c : std::string("slowly")) pieces.emplace_back(1, c);
    SlowPeer peer(pieces, std::chrono::milliseconds(400));
    Request request{"GET", peer.base() + "/trickle"};
    request.limits = one_second_of_silence;
    EXPECT_EQ(send(request).body, "slowly");
}

TEST(HttpClient, UserAndPasswordInTheUrlAreNeverSent) {
    LoopbackServer server(always(LoopbackServer::answer(200, "ok")));
    const std::string with_credentials = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_EQ(send({"GET", with_credentials}).body, "ok");
    EXPECT_EQ(send({"POST", with_credentials, {}, "{}"}).body, "ok");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST(HttpClient, ReusesTheConnectionAcrossCalls) {
    LoopbackServer server(always(LoopbackServer::answer(200, "same")));
    EXPECT_EQ(send({"GET", server.base() + "/one"}).body, "same");
    EXPECT_EQ(send({"POST", server.base() + "/two", {}, "x"}).body, "same");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 1);
}

// Requests one after another reuse one connection, whichever thread sends them.
TEST(HttpClient, RequestsInTurnFromSeveralThreadsShareOneConnection) {
    LoopbackServer server(always(LoopbackServer::answer(200, "ok")));
    EXPECT_EQ(send({"GET", server.base() + "/main"}).body, "ok");
    std::thread([&] {
        EXPECT_EQ(send({"GET", server.base() + "/other"}).body, "ok");
        EXPECT_EQ(send({"POST", server.base() + "/other", {}, "x"}).body, "ok");
    }).join();
    EXPECT_EQ(send({"GET", server.base() + "/main"}).body, "ok");
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, ThreadsSendAtTheSameTime) {
    LoopbackServer server([](const Received& r, std::size_t) { return LoopbackServer::answer(200, r.target); });
    std::vector<std::thread> threads;
    std::vector<int> matched(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                if (send({"GET", server.base() + target}).body == target) ++matched[t];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(matched, std::vector<int>(4, 25));
    EXPECT_LE(server.connections(), 4);
}

TEST(HttpClient, ACancelledCallEndsTheTransferItWaitsInAndStartsNoOther) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    LoopbackServer server([&](const Received& r, std::size_t) {
        if (r.target == "/stall") {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        }
        return LoopbackServer::answer(200, "done");
    });
    Cancellation cancellation;
    {
        const CancellationScope scope(cancellation);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancellation.cancel();
        });
        const auto started = std::chrono::steady_clock::now();
        const TransportError stopped = failure_of({"GET", server.base() + "/stall"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "waited for the peer";
        canceller.join();
        EXPECT_TRUE(mentions(stopped, "the call was cancelled")) << stopped.message();
        const TransportError refused = failure_of({"GET", server.base() + "/again"});
        EXPECT_TRUE(mentions(refused, "the call was cancelled")) << refused.message();
    }
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    EXPECT_EQ(server.requests().size(), 1u) << "no request after the cancellation";
    // The next call on this thread is not woken by the last one's cancellation, nor is a call without one.
    Cancellation next;
    {
        const CancellationScope scope(next);
        EXPECT_EQ(send({"GET", server.base() + "/after"}).body, "done");
    }
    EXPECT_EQ(send({"GET", server.base() + "/plain"}).body, "done");
}

TEST(ReasonPhrase, StandardStatusesOnly) {
    const std::pair<long, std::string_view> cases[] = {
        {100, "Continue"},      {200, "OK"},         {203, "Non-Authoritative Information"},
        {226, "IM Used"},       {308, "Permanent Redirect"}, {418, "I'm a teapot"},
        {451, "Unavailable For Legal Reasons"}, {511, "Network Authentication Required"},
        {0, ""}, {199, ""}, {306, ""}, {419, ""}, {425, ""}, {509, ""}, {600, ""}, {-200, ""},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}
// A peer that answers the first request with a chunked body of 1 MiB chunks for as long as it is read; `sent`
// tells how many body bytes went out.
class EndlessPeer {
public:
    EndlessPeer() : listener_(listen_on_loopback(port_)) {
        thread_ = std::thread([this] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
            const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            const std::string chunk = "100000\r\n" + std::string(std::size_t{1} << 20, 'x') + "\r\n";
            bool open = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
            while (open) {
                for (std::size_t done = 0; open && done < chunk.size();) {
                    const ssize_t n = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
                    open = n > 0;
                    if (open) done += static_cast<std::size_t>(n);
                }
                if (open) sent += std::size_t{1} << 20;
            }
            close(fd);
        });
    }
    ~EndlessPeer() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<std::size_t> sent{0};

private:
    std::uint16_t port_ = 0;  // before the listener, whose making sets it
    int listener_ = -1;
    std::thread thread_;
};

// Takes a body and keeps only how long it was, telling the transfer how much of it it would hold.
class CountingSink final : public BodySink {
public:
    explicit CountingSink(Holding holding) : holding_(holding) {}
    bool accept(long, const std::vector<Header>&) override { return true; }
    void write(std::string_view piece) override { bytes += piece.size(); }
    Holding holding() const noexcept override { return holding_; }
    std::size_t bytes = 0;

private:
    Holding holding_;
};

// An answer read whole stops at the size limit: at its head when its length is announced, else as it arrives;
// a HEAD answer announces nothing to read. A sink whose body ends up in memory is held to the same limit; one
// that writes it to disk is not, and one that holds what it has taken so far only once that passes the limit.
TEST(HttpClient, AnswerReadWholeStopsAtTheSizeLimit) {
    using Holding = BodySink::Holding;
    const std::string too_large =
        "response body too large: an answer read whole may hold at most 512 MiB (536870912 bytes) for url (";
    CountingSink held(Holding::whole);
    for (BodySink* sink : {static_cast<BodySink*>(nullptr), static_cast<BodySink*>(&held)}) {
        SCOPED_TRACE(sink ? "held sink" : "no sink");
        {
            LoopbackServer server(always("HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\nabc"));
            const auto started = std::chrono::steady_clock::now();
            Request announced{"GET", server.base() + "/announced"};
            announced.sink = sink;
            const TransportError e = failure_of(announced);
            EXPECT_EQ(e.kind(), FailureKind::too_large);
            EXPECT_EQ(e.message(), too_large + server.base() + "/announced)");
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // the body never came
            EXPECT_EQ(send({"HEAD", server.base() + "/announced"}).status, 200);
        }
        EndlessPeer peer;
        Request endless{"GET", peer.base() + "/endless"};
        endless.sink = sink;
        const TransportError e = failure_of(endless);
        EXPECT_EQ(e.kind(), FailureKind::too_large);
        EXPECT_EQ(e.message(), too_large + peer.base() + "/endless)");
        EXPECT_LT(peer.sent.load(), std::size_t{600} << 20);
    }
    EXPECT_LE(held.bytes, std::size_t{512} << 20);

    for (const Holding holding : {Holding::none, Holding::so_far}) {
        SCOPED_TRACE(holding == Holding::none ? "sink to disk" : "sink holding so far");
        CountingSink sink(holding);
        LoopbackServer server(always("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 536870913\r\n\r\nabc"));
        Request download{"GET", server.base() + "/download"};
        download.sink = &sink;
        EXPECT_EQ(failure_of(download).kind(), FailureKind::body);  // cut short, not refused
        EXPECT_EQ(sink.bytes, 3u);
    }

    CountingSink so_far(Holding::so_far);
    EndlessPeer peer;
    Request endless{"GET", peer.base() + "/endless"};
    endless.sink = &so_far;
    const TransportError e = failure_of(endless);
    EXPECT_EQ(e.kind(), FailureKind::too_large);
    EXPECT_GT(so_far.bytes, std::size_t{512} << 20);
    EXPECT_LT(so_far.bytes, std::size_t{513} << 20);  // stopped by the piece that passed the limit
}

// While bytes keep coming curl asks to be run again at once; a cancellation still ends the transfer there. The
// bytes sent after it are what the sockets between hold; without the look at the cancellation, often hundreds of
// MiB (each round is one chance for the poll to come first, hence three).
TEST(HttpClient, ACancelledCallEndsATransferWhoseDataKeepsComing) {
    struct Discard final : BodySink {
        std::atomic<std::size_t> taken{0};
        bool accept(long, const std::vector<Header>&) override { return true; }
        void write(std::string_view piece) override { taken += piece.size(); }
    };
    for (int round = 0; round < 3; ++round) {
        Discard sink;
        EndlessPeer peer;
        Cancellation cancellation;
        std::size_t sent_at_cancel = 0;
        {
            const CancellationScope scope(cancellation);
            std::thread canceller([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (sink.taken < (std::size_t{64} << 20) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sent_at_cancel = peer.sent;
                cancellation.cancel();
            });
            Request request{"GET", peer.base() + "/endless"};
            request.sink = &sink;
            const TransportError stopped = failure_of(request);
            canceller.join();
            EXPECT_TRUE(mentions(stopped, "the call was cancelled")) << stopped.message();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the peer has seen the connection close
        EXPECT_LT(peer.sent - sent_at_cancel, std::size_t{16} << 20) << "round " << round;
    }
}

}  // namespace
}  // namespace tarnwick::net
