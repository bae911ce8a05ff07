// Load generator for bench/http_bench.py (built by it; not part of the project build).
//   http_load load <port> <token|-> <clients> <seconds> <ping|tool:NAME:JSON-ARGS>
//     N clients, each with its own MCP session on its own keep-alive connection, send the request in a
//     closed loop for the given time; prints {"requests":..,"errors":..,"seconds":..}.
//   http_load forgejo <port>
//     A minimal Forgejo stand-in: every request gets a small repository record; runs until killed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Completion token that makes each co_await hand back a tuple of error code and result instead of
// throwing, so every failure below is checked by value.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Counters shared by all client coroutines; atomic because the io_context runs on two threads, so
// coroutines on different threads may increment them at the same time.
struct Totals {
    std::atomic<long> requests{0}, errors{0};
};

// What every client sends: the server's port, the bearer token (empty for none) and the JSON-RPC
// body of the measured request.
struct Target {
    unsigned short port;
    std::string token;
    std::string body;
};

// Sends one POST /mcp on the already connected stream and reads one response into `out`; true only
// when both the write and the read succeed, whatever the HTTP status, which the caller judges.
asio::awaitable<bool> exchange(beast::tcp_stream& s, const Target& t, const std::string& session, const std::string& body,
                               http::response<http::string_body>& out) {
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(t.port));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    // An empty token sends no Authorization header, which is how "-" on the command line reaches
    // the server.
    if (!t.token.empty()) req.set(http::field::authorization, "Bearer " + t.token);
    // The session and protocol-version headers go out only with a session; the initialize request
    // passes "" and so sends neither.
    if (!session.empty()) {
        req.set("Mcp-Session-Id", session);
        req.set("MCP-Protocol-Version", "2025-06-18");
    }
    req.body() = body;
    req.prepare_payload();
    auto [we, wn] = co_await http::async_write(s, req, nothrow);
    if (we) co_return false;
    beast::flat_buffer buffer;
    // Reset so that headers and body of the previous response do not carry into this read.
    out = {};
    auto [re, rn] = co_await http::async_read(s, buffer, out, nothrow);
    co_return !re;
}

// One closed-loop client: connect, initialize, send the initialized notification, then repeat the
// request until the deadline. The first failure counts one error and ends this client, so `errors`
// counts failed clients, at most one per client.
asio::awaitable<void> client(Target t, std::chrono::steady_clock::time_point until, Totals& totals) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream s(ex);
    auto [ce] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.port), nothrow);
    if (ce) { ++totals.errors; co_return; }
    // Nagle is turned off so each small request goes out at once instead of waiting for the
    // previous segment's acknowledgement.
    s.socket().set_option(tcp::no_delay(true));
    http::response<http::string_body> res;
    const std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                             R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    if (!co_await exchange(s, t, "", init, res) || res.result() != http::status::ok) { ++totals.errors; co_return; }
    // The session id from the initialize answer, reused on every later request on this connection.
    const std::string session(res["Mcp-Session-Id"]);
    // The notification's answer is read but its status is not checked; only a failed write or read
    // counts here.
    if (!co_await exchange(s, t, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", res)) {
        ++totals.errors;
        co_return;
    }
    // The deadline is checked only between requests, so a request in flight at the deadline still
    // completes and counts.
    while (std::chrono::steady_clock::now() < until) {
        // A success needs status 200 and a body containing "result"; a JSON-RPC error sent with
        // status 200 counts as an error.
        if (co_await exchange(s, t, session, t.body, res) && res.result() == http::status::ok &&
            res.body().find("\"result\"") != std::string::npos)
            ++totals.requests;
        else {
            ++totals.errors;
            co_return;
        }
    }
}

asio::awaitable<void> forgejo_session(tcp::socket socket) {
    beast::tcp_stream s(std::move(socket));
    // Kept across loop turns so bytes read past one request remain for the next one on the
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [re, rn] = co_await http::async_read(s, buffer, req, nothrow);
        if (re) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"id":1,"name":"r","full_name":"o/r"})";
        // Echoes the client's keep-alive choice; a request asking to close still gets its answer
        // before the loop ends.
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [we, wn] = co_await http::async_write(s, res, nothrow);
        if (we || !req.keep_alive()) co_return;
    }
}

// Accepts connections until accept fails, handing each socket to its own detached session.
asio::awaitable<void> forgejo_listen(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(nothrow);
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), forgejo_session(std::move(socket)), asio::detached);
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "forgejo") {
        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(std::stoi(args[1]))));
        asio::co_spawn(ioc, forgejo_listen(acceptor), asio::detached);
        std::vector<std::thread> threads;
        // Two threads run the same io_context, so handlers of different connections can run in
        // parallel.
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
        for (auto& th : threads) th.join();
        return 0;
    }
    if (args.size() != 6 || args[0] != "load") {
        std::cerr << "usage: http_load load <port> <token|-> <clients> <seconds> <ping|tool:NAME:JSON>\n"
                     "       http_load forgejo <port>\n";
        return 2;
    }
    Target t{static_cast<unsigned short>(std::stoi(args[1])), args[2] == "-" ? "" : args[2], {}};
    const int clients = std::stoi(args[3]);
    const double seconds = std::stod(args[4]);
    if (args[5] == "ping") {
        t.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    } else {
        // The spec is "tool:NAME:JSON"; after the five-character "tool:" prefix, the text before
        // the first colon is the name and the rest is pasted verbatim as the arguments, e.g.
        // "tool:get_repo:{"owner":"o"}" gives name get_repo and arguments {"owner":"o"}.
        const auto rest = args[5].substr(5);
        const auto colon = rest.find(':');
        t.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + rest.substr(0, colon) +
                 R"(","arguments":)" + rest.substr(colon + 1) + "}}";
    }
    asio::io_context ioc;
    Totals totals;
    const auto start = std::chrono::steady_clock::now();
    // The fractional seconds are converted to the steady clock's own tick, e.g. 2.5 becomes a
    // deadline 2.5 s after start.
    const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
    // All clients share one deadline and one Totals; each gets its own copy of `t`.
    for (int i = 0; i < clients; ++i) asio::co_spawn(ioc, client(t, until, totals), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
    // run() returns once every client coroutine has ended, so the joins wait for the last client
    // to pass the deadline or fail.
    for (auto& th : threads) th.join();
    // Measured up to the last client's end, so it can exceed the requested seconds by the last
    // request's time.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"requests\":%ld,\"errors\":%ld,\"seconds\":%.3f}\n", totals.requests.load(), totals.errors.load(), took);
    return 0;
}
