// The session's hold on its tool calls: which cancellations reach a call, and how many calls it holds.
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/core/limits.hpp"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

// A running session whose tool calls wait in `deferred` until the test runs them.
struct Fixture {
    std::vector<std::function<void()>> deferred;
    std::vector<std::string> replies;
    Session session{std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                    [this](std::function<void()> work) { deferred.push_back(std::move(work)); }};
    Fixture() {
        send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        replies.clear();
    }
    void send(const json& message) {
        session.handle(message, [this](std::string r) { replies.push_back(std::move(r)); });
    }
    void call(const json& id) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "no_such_tool"}}}});
    }
    void cancel(const json& params) { send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", params}}); }
    void run_all() {
        for (auto& work : deferred) work();
        deferred.clear();
    }
};

TEST(Session, OnlyACancellationNamingTheCallsOwnIdSilencesIt) {
    const struct {
        const char* name;
        json params;
        bool silenced;
    } cases[] = {
        {"its id", {{"requestId", 7}, {"reason", "gave up"}}, true},
        {"its id, no reason", {{"requestId", 7}}, true},
        {"the same digits as a string", {{"requestId", "7"}}, false},
        {"another id", {{"requestId", 8}}, false},
        {"no id", json::object(), false},
        {"params not an object", json::array({7}), false},
        {"an id of the wrong kind", {{"requestId", json::array({7})}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.call(7);
        f.cancel(c.params);
        f.run_all();
        ASSERT_EQ(f.replies.size(), 1u);
        if (c.silenced) EXPECT_EQ(f.replies[0], "");
        else EXPECT_EQ(json::parse(f.replies[0])["error"]["code"], -32602);
        f.session.drain();  // the call is over either way
    }
}

TEST(Session, ACancellationAfterTheAnswerChangesNothingAndTheIdMayComeAgain) {
    Fixture f;
    f.call("x");
    f.run_all();
    f.cancel({{"requestId", "x"}});
    f.call("x");
    f.run_all();
    ASSERT_EQ(f.replies.size(), 2u);
    EXPECT_EQ(json::parse(f.replies[1])["id"], "x");
}

TEST(Session, HoldsABoundedNumberOfUnansweredCalls) {
    Fixture f;
    for (std::size_t i = 0; i + 1 < limits::max_waiting_calls; ++i) f.call(static_cast<int>(i));
    EXPECT_FALSE(f.session.full());
    f.call(-1);
    EXPECT_TRUE(f.session.full());
    f.send({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
    EXPECT_EQ(f.replies.size(), 1u) << "a ping is answered at once, full or not";
    f.deferred.back()();
    f.deferred.pop_back();
    EXPECT_FALSE(f.session.full());
    f.session.wait_for_room();
    f.run_all();
    f.session.drain();
}

TEST(Session, ALineOverTheLimitIsRefusedOnceRunningAndFailsInitializationBefore) {
    Fixture f;
    f.session.refuse_too_large([&](std::string r) { f.replies.push_back(std::move(r)); });
    ASSERT_EQ(f.replies.size(), 1u);
    const std::string expected = R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)j"
                                 R"j("message":"message too large: the limit is 128 MiB (134217728 bytes)"}})j";
    EXPECT_EQ(f.replies[0], expected);

    Session fresh(std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                  [](std::function<void()>) {});
    fresh.refuse_too_large([](std::string) { ADD_FAILURE() << "no answer before initialization"; });
    EXPECT_EQ(fresh.state(), Session::State::failed);
}

}  // namespace
}  // namespace tarnwick::mcp
