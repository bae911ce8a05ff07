// The session store: ids, lookup, ending, idle reaping, shutdown, and sessions kept alive by tool calls.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/sessions.hpp"
#include "http/sse.hpp"

namespace tarnwick::http {
namespace {

using nlohmann::json;

// The store's scheduler never runs a call itself: each `Work` is parked in `deferred`, and the
// `Recall` handed back can take it back at most once.
struct Fixture {
    // Tool calls wait here until the test runs or starts them, or a cancellation takes them back.
    std::vector<mcp::Work> deferred;
    SessionStore store{std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                       [this] {
                           return [this](mcp::Work work) -> mcp::Recall {
                               deferred.push_back(std::move(work));
                               // The recall keeps an index, not an iterator, because `deferred`
                               // grows. It yields nullptr once the slot is empty, after `start` or
                               // an earlier recall; otherwise it empties the slot and returns a
                               // job that runs the work.
                               return [this, at = deferred.size() - 1]() -> std::function<void()> {
                                   if (!deferred[at]) return nullptr;
                                   return [work = std::exchange(deferred[at], nullptr)] { work(false); };
                               };
                           };
                       }};
    // As a thread of the pool does: from here on the call cannot be taken back.
    mcp::Work start(std::size_t at) { return std::exchange(deferred.at(at), nullptr); }
    // `start` empties the slot first, so a later recall finds nothing. Calling `run` on a slot
    // already emptied would invoke an empty `std::function` and throw.
    void run(std::size_t at) { start(at)(false); }
};

const json initialize = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}};

json tool_call(int id) {
    // The tool name is unknown, so a call that runs replies with an error, while a cancelled one
    // replies with the empty string. Tests tell the two apart this way.
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "no_such_tool"}}}};
}

// Each of 50 ids must be new and found again. Closing twice returns false the second time, and
// `take_ended_count` resets after each read, giving 1 then 0.
TEST(SessionStore, CreateFindClose) {
    Fixture f;
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        auto s = f.store.create();
        EXPECT_EQ(s->id().size(), 36u);
        EXPECT_TRUE(ids.insert(s->id()).second) << "duplicate id";
        EXPECT_EQ(f.store.find(s->id()), s);
    }
    const std::string one = *ids.begin();
    EXPECT_TRUE(f.store.close(one));
    EXPECT_EQ(f.store.find(one), nullptr);
    EXPECT_FALSE(f.store.close(one));
    EXPECT_EQ(f.store.size(), 49u);
    EXPECT_EQ(f.store.take_ended_count(), 1u);
    EXPECT_EQ(f.store.take_ended_count(), 0u);
}

// The 503 case cannot be reached over HTTP, whose connections are far fewer than the sessions allowed.
TEST(SessionStore, PastTheLimitOnlyAnIdleSessionMakesRoomForANewOne) {
    Fixture f;
    std::vector<std::shared_ptr<HttpSession>> sessions;
    std::vector<std::unique_ptr<HttpSession::Activity>> streams;
    // Every session holds an `Activity`, which counts as an open stream, so none is idle at the
    // cap.
    for (std::size_t i = 0; i < max_sessions; ++i) {
        sessions.push_back(f.store.create());
        streams.push_back(std::make_unique<HttpSession::Activity>(*sessions.back()));
    }
    EXPECT_EQ(f.store.create(), nullptr);  // every session has an open stream
    EXPECT_EQ(f.store.size(), max_sessions);
    // Dropping one `Activity` makes session 123 the only idle one. The next `create` evicts and
    // closes it, and the size stays at `max_sessions`.
    streams[123].reset();  // its stream ends: the one idle session
    auto newcomer = f.store.create();
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(f.store.find(sessions[123]->id()), nullptr);
    EXPECT_TRUE(sessions[123]->closed());
    EXPECT_EQ(f.store.find(newcomer->id()), newcomer);
    EXPECT_EQ(f.store.size(), max_sessions);
    auto next = f.store.create();  // the newcomer, with no stream yet, is now the one idle session
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(f.store.find(newcomer->id()), nullptr);
    // Both evictions are counted as ended sessions.
    EXPECT_EQ(f.store.take_ended_count(), 2u);
    streams.clear();
}

TEST(SessionStore, ReapsOnlySessionsIdlePastTheLimitWithoutOpenStreams) {
    Fixture f;
    auto quiet = f.store.create();
    auto streaming = f.store.create();
    const auto limit = std::chrono::minutes(30);
    HttpSession::Activity open_stream(*streaming);

    // At the present moment no session has been idle for 30 minutes.
    EXPECT_EQ(f.store.reap_idle(Clock::now(), limit), 0u);  // nothing is old yet
    // One second past the limit, only `quiet` is reaped: `streaming` is spared by its open
    // `Activity`.
    EXPECT_EQ(f.store.reap_idle(Clock::now() + limit + std::chrono::seconds(1), limit), 1u);
    EXPECT_EQ(f.store.find(quiet->id()), nullptr);
    EXPECT_EQ(f.store.find(streaming->id()), streaming);
    EXPECT_TRUE(quiet->closed());
}

TEST(SessionStore, ShutdownEndsStandaloneStreamsAndRefusesNewOnesButLeavesTheCallsToThePool) {
    boost::asio::io_context io;
    Fixture f;
    auto session = f.store.create();
    std::vector<std::string> replies;
    session->handle(initialize, [&](std::string r, mcp::Room) { replies.push_back(std::move(r)); });
    // This call is parked in `deferred[0]`, so only the initialize reply has arrived so far.
    session->handle(tool_call(1), [&](std::string r, mcp::Room) { replies.push_back(std::move(r)); });
    auto stream = std::make_shared<StreamSignal>(io.get_executor());
    ASSERT_TRUE(session->attach(stream));
    EXPECT_FALSE(stream->take().closed);

    // Shutdown closes the attached stream, refuses any later `attach` and drops the session from
    // the store, but it does not recall the parked call.
    f.store.close_all();
    EXPECT_TRUE(stream->take().closed);
    EXPECT_FALSE(session->attach(std::make_shared<StreamSignal>(io.get_executor())));
    EXPECT_EQ(f.store.find(session->id()), nullptr);
    ASSERT_TRUE(f.deferred[0]) << "the waiting call is not taken back";
    f.run(0);
    ASSERT_EQ(replies.size(), 2u);
    // The call ran to its own error reply instead of an empty one, so it was neither recalled nor
    // cancelled.
    EXPECT_EQ(json::parse(replies[1])["error"]["code"], -32602) << "nor cancelled: it runs as it would have";
    // After shutdown a new session still answers its initialize, but it is not kept.
    auto late = f.store.create();
    // A session created after shutdown is closed at once and never stored.
    EXPECT_TRUE(late->closed());
    EXPECT_EQ(f.store.find(late->id()), nullptr);
}

TEST(SessionStore, ToolCallKeepsItsSessionAliveUntilItReplies) {
    Fixture f;
    std::weak_ptr<HttpSession> weak;
    std::vector<std::string> replies;
    mcp::Work running;
    {
        auto session = f.store.create();
        weak = session;
        session->handle(initialize, [&](std::string r, mcp::Room) { replies.push_back(std::move(r)); });
        session->handle(tool_call(9), [&](std::string r, mcp::Room) { replies.push_back(std::move(r)); });
        // Taking the work as a pool thread does means closing the session cannot recall it.
        running = f.start(0);
        ASSERT_TRUE(f.store.close(session->id()));
    }
    // The taken `Work` keeps the session alive after the store and the local pointer have let it
    // go.
    EXPECT_FALSE(weak.expired()) << "the running call must keep the session";
    running(false);
    // The session expires only once the work has run and been released.
    running = nullptr;
    EXPECT_TRUE(weak.expired());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], "") << "its session closed under it: it ends as a cancelled call, without an answer";
}

// Three close paths, client close, reaping and eviction, must all cancel calls the same way.
TEST(SessionStore, HoweverASessionIsClosedItsCallsEndAsCancelledOnesWithoutAnAnswer) {
    const struct {
        const char* name;
        std::function<void(Fixture&, HttpSession&)> close;
    } cases[] = {
        {"by its client", [](Fixture& f, HttpSession& s) { EXPECT_TRUE(f.store.close(s.id())); }},
        {"idle past the limit",
         [](Fixture& f, HttpSession&) {
             // An hour later, with a 30-minute limit, the single session is reaped.
             EXPECT_EQ(f.store.reap_idle(Clock::now() + std::chrono::hours(1), std::chrono::minutes(30)), 1u);
         }},
        {"for a new one past the limit",
         [](Fixture& f, HttpSession&) {
             std::vector<std::shared_ptr<HttpSession>> others;
             std::vector<std::unique_ptr<HttpSession::Activity>> streams;
             // The session under test already counts toward the limit, so the loop adds
             // `max_sessions` minus one others, each holding an `Activity`.
             while (f.store.size() < max_sessions) {
                 others.push_back(f.store.create());
                 streams.push_back(std::make_unique<HttpSession::Activity>(*others.back()));
             }
             // The next `create` succeeds only by evicting the session under test, the one without
             // a stream.
             EXPECT_NE(f.store.create(), nullptr);  // the one session without a stream makes room
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto session = f.store.create();
        std::vector<std::string> replies;
        const auto keep = [&](std::string r, mcp::Room) { replies.push_back(std::move(r)); };
        session->handle(initialize, keep);
        session->handle(tool_call(1), keep);
        session->handle(tool_call(2), keep);
        // The first call is started, so only the second is still recallable.
        const mcp::Work running = f.start(0);
        c.close(f, *session);
        EXPECT_EQ(f.store.find(session->id()), nullptr);
        // Closing recalls the waiting call and runs its job at once. The replies are then the
        // initialize answer and that call's empty reply.
        EXPECT_FALSE(f.deferred[1]) << "the call that waited was taken back";
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1], "") << "and ended at once, without an answer";
        running(false);
        ASSERT_EQ(replies.size(), 3u);
        // The started call still runs, but finds its session closed and replies empty.
        EXPECT_EQ(replies[2], "") << "the running call was cancelled";
    }
}

TEST(SessionStore, ASessionTakesNoToolCallPastItsBoundButStillAnswersOthers) {
    Fixture f;
    auto session = f.store.create();
    int replies = 0;
    const auto count = [&](std::string, mcp::Room) { ++replies; };
    ASSERT_TRUE(session->handle(initialize, count));
    // Each of 64 calls is accepted and parked; none replies yet.
    for (int id = 1; id <= 64; ++id) ASSERT_TRUE(session->handle(tool_call(id), count)) << id;
    EXPECT_FALSE(session->handle(tool_call(65), count));
    // The 65th call is refused, but a ping is still answered.
    EXPECT_TRUE(session->handle({{"jsonrpc", "2.0"}, {"id", 66}, {"method", "ping"}}, count));
    EXPECT_EQ(replies, 2) << "initialize and the ping";
    f.run(0);
    // Running one parked call frees a place under the bound.
    EXPECT_TRUE(session->handle(tool_call(67), count)) << "an answer makes room";
    // The remaining parked calls are drained from index 1, because slot 0 is already empty.
    for (std::size_t i = 1; i < f.deferred.size(); ++i) f.run(i);
}

TEST(StreamSignal, PushedMessagesAreTakenOnceInOrder) {
    boost::asio::io_context io;
    auto signal = std::make_shared<StreamSignal>(io.get_executor());
    signal->push("a");
    signal->push("b");
    auto first = signal->take();
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[0].text, "a");
    EXPECT_EQ(first.messages[1].text, "b");
    EXPECT_FALSE(first.closed);
    // A take returns everything pushed since the last take, in push order, then nothing.
    EXPECT_TRUE(signal->take().messages.empty());
}

// A connected pair on loopback: `ours` is the server's end the direct write goes to.
struct SocketPair {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket ours{io}, peer{io};
    SocketPair() {
        // Port 0 picks a free port. The synchronous connect completes before `accept` because the
        // acceptor is already listening.
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
    }
    std::string read_exactly(std::size_t n) {
        std::string got(n, '\0');
        boost::asio::read(peer, boost::asio::buffer(got));
        return got;
    }
};

// The head ends in "Content-Length: ", so the size of the event answer follows it. Then come the
// blank line, the priming bytes, the data prefix, the message and the blank line that ends the
// event.
std::string expected_response(const std::string& head, const std::string& message) {
    return head + std::to_string(sse::event_answer_size(message.size())) + "\r\n\r\n" + std::string(sse::priming) +
           std::string(sse::message_prefix) + message + "\n\n";
}

TEST(StreamSignal, AnAnswerPushedWhileDirectIsAllowedIsWrittenWholeOrLeavesItsRest) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    {
        SocketPair pair;
        auto signal = std::make_shared<StreamSignal>(pair.io.get_executor());
        signal->allow_direct(pair.ours, head);
        signal->push(R"({"jsonrpc":"2.0","id":1,"result":{}})");
        // The whole answer went straight to the socket, so nothing is left queued for `take`.
        auto direct = signal->end_direct();
        EXPECT_EQ(direct.outcome, StreamSignal::Direct::Outcome::whole);
        EXPECT_TRUE(signal->take().messages.empty()) << "a message written directly is not taken again";
        const std::string want = expected_response(head, R"({"jsonrpc":"2.0","id":1,"result":{}})");
        EXPECT_EQ(pair.read_exactly(want.size()), want);
    }
    {
        // A send buffer far smaller than the answer: what the socket took and the rest make the response.
        SocketPair pair;
        // Small buffers on both ends keep a 60 KiB answer from being taken in one write, so `rest`
        // holds the unsent tail.
        pair.ours.set_option(boost::asio::socket_base::send_buffer_size(4096));
        pair.peer.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        auto signal = std::make_shared<StreamSignal>(pair.io.get_executor());
        signal->allow_direct(pair.ours, head);
        const std::string message(60 * 1024, 'x');
        signal->push(message);
        auto direct = signal->end_direct();
        ASSERT_EQ(direct.outcome, StreamSignal::Direct::Outcome::part);
        const std::string want = expected_response(head, message);
        ASSERT_LT(direct.rest.size(), want.size());
        // The reader runs on its own thread; otherwise the blocking write of the rest stalls once
        // the peer's receive buffer fills.
        std::thread reader([&] { EXPECT_EQ(pair.read_exactly(want.size()), want); });
        // The socket is made blocking so the synchronous write waits for room instead of failing
        // while the buffer is full.
        pair.ours.non_blocking(false);
        boost::asio::write(pair.ours, boost::asio::buffer(direct.rest));
        reader.join();
    }
    {
        // Not allowed, or a message past the size for it: the stream's own thread writes it later.
        SocketPair pair;
        auto signal = std::make_shared<StreamSignal>(pair.io.get_executor());
        // A message pushed before `allow_direct` stays queued.
        signal->push("early");
        signal->allow_direct(pair.ours, head);
        // A 65 KiB message is past the size for a direct write. The outcome is therefore `none`,
        // and both messages remain for `take`.
        signal->push(std::string(65 * 1024, 'y'));
        EXPECT_EQ(signal->end_direct().outcome, StreamSignal::Direct::Outcome::none);
        EXPECT_EQ(signal->take().messages.size(), 2u);
    }
}

}  // namespace
}  // namespace tarnwick::http
