// The session store: ids, lookup, ending, idle reaping, shutdown, and sessions kept alive by tool calls.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/sessions.hpp"

namespace tarnwick::http {
namespace {

using nlohmann::json;

struct Fixture {
    std::vector<std::function<void()>> deferred;  // tool calls wait here until the test runs them
    SessionStore store{std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                       [this](std::function<void()> work) { deferred.push_back(std::move(work)); }};
};

const json initialize = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}};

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

TEST(SessionStore, ReapsOnlySessionsIdlePastTheLimitWithoutOpenStreams) {
    Fixture f;
    auto quiet = f.store.create();
    auto streaming = f.store.create();
    const auto limit = std::chrono::minutes(30);
    HttpSession::Activity open_stream(*streaming);

    EXPECT_EQ(f.store.reap_idle(Clock::now(), limit), 0u);  // nothing is old yet
    EXPECT_EQ(f.store.reap_idle(Clock::now() + limit + std::chrono::seconds(1), limit), 1u);
    EXPECT_EQ(f.store.find(quiet->id()), nullptr);
    EXPECT_EQ(f.store.find(streaming->id()), streaming);
    EXPECT_TRUE(quiet->closed());
}

TEST(SessionStore, ClosingEndsStandaloneStreamsAndRefusesNewOnes) {
    boost::asio::io_context io;
    Fixture f;
    auto session = f.store.create();
    auto stream = std::make_shared<StreamSignal>(io.get_executor());
    ASSERT_TRUE(session->attach(stream));
    EXPECT_FALSE(stream->take().closed);

    f.store.close_all();
    EXPECT_TRUE(stream->take().closed);
    EXPECT_FALSE(session->attach(std::make_shared<StreamSignal>(io.get_executor())));
    EXPECT_EQ(f.store.find(session->id()), nullptr);
    // After shutdown a new session still answers its initialize, but it is not kept.
    auto late = f.store.create();
    EXPECT_TRUE(late->closed());
    EXPECT_EQ(f.store.find(late->id()), nullptr);
}

TEST(SessionStore, ToolCallKeepsItsSessionAliveUntilItReplies) {
    Fixture f;
    std::weak_ptr<HttpSession> weak;
    std::vector<std::string> replies;
    {
        auto session = f.store.create();
        weak = session;
        session->handle(initialize, [&](std::string r) { replies.push_back(std::move(r)); });
        const json call = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}, {"params", {{"name", "no_such_tool"}}}};
        session->handle(call, [&](std::string r) { replies.push_back(std::move(r)); });
        ASSERT_TRUE(f.store.close(session->id()));
    }
    ASSERT_EQ(f.deferred.size(), 1u);
    EXPECT_FALSE(weak.expired()) << "the pending call must keep the session";
    f.deferred.front()();
    f.deferred.clear();
    EXPECT_TRUE(weak.expired());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(json::parse(replies[1])["error"]["code"], -32602);
}

TEST(StreamSignal, PushedMessagesAreTakenOnceInOrder) {
    boost::asio::io_context io;
    auto signal = std::make_shared<StreamSignal>(io.get_executor());
    signal->push("a");
    signal->push("b");
    auto first = signal->take();
    EXPECT_EQ(first.messages, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(first.closed);
    EXPECT_TRUE(signal->take().messages.empty());
}

}  // namespace
}  // namespace tarnwick::http
