#include "http/serve.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/config.hpp"
#include "http/connection.hpp"
#include "http/endpoint.hpp"
#include "http/sessions.hpp"
#include "mcp/warm_pool.hpp"
#include "support/core/descriptors.hpp"
#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/http.hpp"
#include "support/log/log.hpp"
#include "support/log/repeated.hpp"
#include "support/platform/memory.hpp"
#include "support/url/url.hpp"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
namespace txt = texts::http;
using asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds min_accept_backoff{50};
constexpr std::chrono::milliseconds max_accept_backoff{1000};

void log_failure(const std::exception& e) {
    log::warn(txt::log_target, txt::handler_failed, {{"error", log::quoted(e.what())}});
}

// Sessions without traffic or open stream for this long are ended.
constexpr std::chrono::minutes session_idle_limit{30};
constexpr std::chrono::seconds reap_interval{60};

// One event loop per I/O thread, each connection on one of them: a request never changes threads or
// takes the loop's locks between reading and answering.
class Server {
public:
    Server(std::shared_ptr<const server::ForgejoServer> prototype, BearerToken token, const descriptors::Plan& plan)
        : contexts_(make_contexts(plan.event_loops)),
          // A session runs half the pool at most; one below its fair share starts at once, on a further thread
          // when the pool is taken: as many more as connections, each of which such a session needs for its call,
          // and all of them within the descriptors that the calls have.
          blocking_(mcp::blocking_pool_size(), mcp::blocking_pool_size() / 2,
                    static_cast<unsigned>(plan.connections), &descriptors::calls()),
          sessions_(std::move(prototype),
                    [this] {
                        return [this, lane = blocking_.lane()](mcp::Work work) -> mcp::Recall {
                            const std::uint64_t ticket = blocking_.post(
                                lane, [this, work = std::move(work)] { work(blocking_.shutting_down()); });
                            if (ticket == 0) return nullptr;
                            return [this, lane, ticket] { return blocking_.withdraw(lane, ticket); };
                        };
                    }),
          endpoint_(std::move(token), sessions_),
          connections_(plan.connections,
                       [this](const std::shared_ptr<ConnectionState>& c, Connections::Verdict verdict, bool trusted) {
                           // What touches the socket runs on its own loop, like everything after.
                           asio::post(c->stream.get_executor(),
                                      [this, c, verdict, trusted] { launch(c, verdict, trusted); });
                       },
                       plan.admitting),
          acceptor_(*contexts_.front()),
          reaper_(*contexts_.front()),
          signals_(*contexts_.front()),
          runs_(*contexts_.front()) {
        for (auto& context : contexts_) guards_.emplace_back(context->get_executor());
        blocking_.log_size();
    }

    ~Server() { end_loops(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void bind(const tcp::endpoint& address) {
        boost::system::error_code ec;
        acceptor_.open(address.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(address, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
#ifdef TCP_DEFER_ACCEPT
        // The system holds a new connection until its first bytes arrive (a second at most), so a client's head
        // is there to look at when it is accepted, and silent ones take none of our descriptors meanwhile.
        if (!ec) {
            const int defer_seconds = 1;
            boost::system::error_code unsupported;
            acceptor_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>(defer_seconds),
                                 unsupported);
        }
#endif
        if (ec) throw Error(std::string(txt::bind_failed_prefix) + endpoint_text(address)).caused_by(ec.message());
    }

    // The threads of the event loops but the first, which runs on the caller's: before the start event, so that a
    // process that cannot have them all ends with the reason before it serves anyone.
    void start_loops() {
        try {
            for (std::size_t i = 1; i < contexts_.size(); ++i)
                loop_threads_.emplace_back([this, i] { run_io(*contexts_[i]); });
        } catch (const std::system_error& e) {
            end_loops();
            throw Error(std::string(txt::loops_not_started)).caused_by(os_error_text(e.code().value()));
        }
    }

    // Before the start event, so a signal right after it is already ours.
    void listen_for_signals() {
        signals_.add(SIGINT, signal_error_);
        if (!signal_error_) signals_.add(SIGTERM, signal_error_);
    }

    void run() {
        if (signal_error_) {
            // Without a way to hear the signal there is nothing to wait for.
            asio::post(*contexts_.front(), [this] { shutdown(); });
        } else {
            signals_.async_wait([this](const boost::system::error_code&, int) { shutdown(); });
        }
        asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
        schedule_reap();
        schedule_runs();

        run_io(*contexts_.front());
        for (auto& thread : loop_threads_) thread.join();
        loop_threads_.clear();
        log::end_quiet_runs(true);
        // Tool calls still running finish before we return; their answers go nowhere.
        blocking_.join();
    }

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    // Stops the loops whose threads started, should the server end before it runs.
    void end_loops() {
        if (loop_threads_.empty()) return;
        for (auto& context : contexts_) context->stop();
        for (auto& thread : loop_threads_) thread.join();
        loop_threads_.clear();
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(std::size_t count) {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        for (std::size_t i = count; i > 0; --i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            // Its descriptors are taken now: made on a first connection, they could run out inside an accept.
            asio::steady_timer warm(*contexts.back());
        }
        return contexts;
    }

    // What a handler throws is that handler's failure: the loop, and every other connection on it, goes on.
    static void run_io(asio::io_context& context) {
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception& e) {
                log_failure(e);
            } catch (...) {
                log::warn(txt::log_target, txt::handler_failed);
            }
        }
    }

    // Connections take turns over the loops.
    asio::io_context& next_context() { return *contexts_[next_++ % contexts_.size()]; }

    asio::awaitable<void> accept_loop() {
        std::chrono::milliseconds backoff{0};
        for (;;) {
            try {
                if (!co_await accept_one(backoff)) co_return;
            } catch (const std::exception& e) {
                // This connection could not be set up (memory, say); the next may be.
                log_failure(e);
            }
        }
    }

    // False once the acceptor is closed.
    asio::awaitable<bool> accept_one(std::chrono::milliseconds& backoff) {
        auto [ec, socket] = co_await acceptor_.async_accept(next_context(), nothrow);
        if (stopping_.load()) co_return false;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return false;
            // Running out of descriptors passes as connections close: wait longer each time, say it once.
            if (backoff.count() == 0)
                log::warn(txt::log_target, txt::accept_failed, {{"error", log::quoted(ec.message())}});
            backoff = std::clamp(backoff * 2, min_accept_backoff, max_accept_backoff);
            asio::steady_timer pause(acceptor_.get_executor(), backoff);
            co_await pause.async_wait(nothrow);
            co_return true;
        }
        if (backoff.count() != 0) {
            backoff = {};
            log::info(txt::log_target, txt::accept_resumed);
        }
        const auto connection = std::make_shared<ConnectionState>(std::move(socket));
        start(connection);
        co_return true;
    }

    // Judged the moment it is accepted, so the cap holds however fast connections come, and never waited for:
    // one that must wait for a slot is served when the registry has it.
    void start(const std::shared_ptr<ConnectionState>& connection) {
        auto& socket = connection->stream.socket();
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const FirstHead first = peek_first_head(*connection, endpoint_);
        const auto verdict = connections_.admit(connection, first);
        // A request without the token that finds no room gets the 401 it would get once served.
        if (verdict == Connections::Verdict::crowded && first == FirstHead::no_token) refuse(socket, unauthorized_);
        else if (verdict != Connections::Verdict::waiting) launch(connection, verdict, first == FirstHead::token);
    }

    // Serves or refuses a connection that no other thread touches yet.
    void launch(const std::shared_ptr<ConnectionState>& connection, Connections::Verdict verdict, bool trusted) {
        auto& socket = connection->stream.socket();
        if (verdict == Connections::Verdict::refused || verdict == Connections::Verdict::crowded) {
            refused_.warn();
            refuse(socket, too_many_);
            return;
        }
        try {
            auto executor = connection->stream.get_executor();
            asio::co_spawn(executor, serve_connection(connection, endpoint_, connections_, trusted), asio::detached);
        } catch (...) {
            boost::system::error_code ignored;
            socket.close(ignored);
            connections_.remove(*connection);
            throw;
        }
    }

    // A connection refused as it is judged gets a short answer at once and is closed; nothing waits on it.
    static void refuse(tcp::socket& socket, const std::string& answer) {
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(answer), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // A request already received would turn the close into a reset that hides the answer.
        char scratch[4096];
        socket.read_some(asio::buffer(scratch), ignored);
        socket.close(ignored);
    }

    void schedule_reap() {
        reaper_.expires_after(reap_interval);
        reaper_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping_.load()) return;
            try {
                sessions_.reap_idle(Clock::now(), session_idle_limit);
                if (sessions_.take_ended_count() > 0) platform::release_free_memory();
            } catch (const std::exception& e) {
                // A failed round leaves the sessions for the next one.
                log_failure(e);
            }
            schedule_reap();
        });
    }

    void schedule_runs() {
        runs_.expires_after(std::chrono::seconds(1));
        runs_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopping_.load()) return;
            schedule_runs();  // first, so that a failure to say one does not end the others
            log::end_quiet_runs();
        });
    }

    void shutdown() {
        if (stopping_.exchange(true)) return;
        log::info(txt::log_target, txt::shutdown_received);
        // A second signal ends the process the default way, should shutdown ever stall.
        boost::system::error_code ignored;
        signals_.clear(ignored);
        asio::post(acceptor_.get_executor(), [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        asio::post(reaper_.get_executor(), [this] {
            reaper_.cancel();
            runs_.cancel();
        });
        // Calls that have not started are answered now, whatever became of their sessions.
        blocking_.shut_down();
        sessions_.close_all();
        connections_.stop_all();
        // Each loop ends once its last connection has.
        asio::post(*contexts_.front(), [this] { guards_.clear(); });
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<std::thread> loop_threads_;  // of every loop but the first
    std::vector<Guard> guards_;
    std::size_t next_ = 0;  // only the accept loop touches it
    mcp::WarmPool blocking_;
    SessionStore sessions_;
    Endpoint endpoint_;
    Connections connections_;
    tcp::acceptor acceptor_;
    asio::steady_timer reaper_;
    asio::signal_set signals_;
    boost::system::error_code signal_error_;
    const std::string too_many_ =
        closing_bytes(text_answer(boost::beast::http::status::service_unavailable, txt::too_many_connections));
    const std::string unauthorized_ = closing_bytes(unauthorized());
    log::Repeated refused_{txt::log_target, txt::connection_refused};
    asio::steady_timer runs_;  // ends the runs of repeated warnings
    std::atomic<bool> stopping_{false};
};

}  // namespace

void serve_http(std::shared_ptr<const server::ForgejoServer> prototype, const descriptors::Plan& plan) {
    BearerToken token(resolve_token(env_text("MCP_HTTP_TOKEN")));
    const auto addr_setting = env_text("MCP_HTTP_ADDR");
    const tcp::endpoint address = resolve_addr(addr_setting);
    const std::string host = url::redacted(prototype->host().href());

    Server server(std::move(prototype), std::move(token), plan);
    server.listen_for_signals();
    server.bind(address);
    server.start_loops();
    log::info(txt::log_target, txt::starting,
              {{"addr", endpoint_text(address)}, {"endpoint", log::quoted(txt::endpoint)}, {"host", host}});
    server.run();
}

}  // namespace tarnwick::http
