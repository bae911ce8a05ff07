// The session's hold on its tool calls: which cancellations reach a call, and how many calls it holds.
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/core/limits.hpp"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

// A running session whose tool calls wait in `deferred` until the test runs them; a cancellation may take
// one back from there, as from the pool. With `keep_rooms`, the rooms of the answers are kept in `rooms`.
struct Fixture {
    std::map<int, Work> deferred;
    int next_key = 0;
    std::vector<std::string> replies;
    bool keep_rooms = false;
    std::vector<Room> rooms;
    Session session{std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                    [this](Work work) -> Recall {
                        const int key = next_key++;
                        deferred.emplace(key, std::move(work));
                        return [this, key]() -> std::function<void()> {
                            const auto it = deferred.find(key);
                            if (it == deferred.end()) return nullptr;
                            auto work = std::move(it->second);
                            deferred.erase(it);
                            return [work = std::move(work)] { work(false); };
                        };
                    }};
    Fixture() {
        send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        replies.clear();
    }
    void send(const json& message) {
        session.handle(message, [this](std::string r, Room room) {
            replies.push_back(std::move(r));
            if (keep_rooms && room) rooms.push_back(std::move(room));
        });
    }
    void call(const json& id) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "no_such_tool"}}}});
    }
    void cancel(const json& params) { send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", params}}); }
    // As a thread of the pool does: from here on the call cannot be taken back.
    Work start(int key) {
        auto work = std::move(deferred.at(key));
        deferred.erase(key);
        return work;
    }
    void run_all(bool withdrawn = false) {
        auto works = std::move(deferred);
        deferred.clear();
        for (auto& [key, work] : works) work(withdrawn);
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

TEST(Session, ACallHoldsItsRoomUntilItsAnswerIsLetGoAndOnePastTheBoundIsRefusedAtOnce) {
    Fixture f;
    f.keep_rooms = true;
    for (std::size_t i = 0; i + 1 < limits::max_waiting_calls; ++i) f.call(static_cast<int>(i));
    EXPECT_FALSE(f.session.full());
    f.call(-1);
    EXPECT_TRUE(f.session.full());
    f.call(-2);
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0], R"({"jsonrpc":"2.0","id":-2,"error":{"code":-32603,)"
                            R"("message":"64 tool calls of this session wait for their answer"}})");
    f.send({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
    EXPECT_EQ(f.replies.size(), 2u) << "a ping is answered at once, full or not";
    f.run_all();
    EXPECT_EQ(f.replies.size(), 2 + limits::max_waiting_calls);
    EXPECT_TRUE(f.session.full()) << "an answer that has not been let go keeps its room";
    f.rooms.pop_back();
    EXPECT_FALSE(f.session.full());
    f.call(-3);
    EXPECT_EQ(f.deferred.size(), 1u) << "the room is taken again";
    f.keep_rooms = false;
    f.rooms.clear();
    f.run_all();
    f.session.drain();
}

TEST(Session, ACancelledCallThatWaitsIsTakenBackAndEndsAtOnceWithoutAnswer) {
    Fixture f;
    for (int i = 0; i < static_cast<int>(limits::max_waiting_calls); ++i) f.call(i);
    EXPECT_TRUE(f.session.full());
    f.cancel({{"requestId", 5}});
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0], "") << "its stream ends without an answer";
    EXPECT_EQ(f.deferred.size(), limits::max_waiting_calls - 1) << "it is no longer waiting for a thread";
    EXPECT_FALSE(f.session.full()) << "its room is free";
    f.run_all();
    EXPECT_EQ(f.replies.size(), limits::max_waiting_calls);
    f.session.drain();
}

TEST(Session, ACancellationHandledWhileTheCallIsBeingPlacedStillTakesItBack) {
    // The Spawn of a transport whose cancellations arrive on another thread: one lands between the placing of
    // the call and the return of its Recall.
    std::vector<std::string> replies;
    std::function<void()> waiting;
    Session* self = nullptr;
    Session session(std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                    [&](Work work) -> Recall {
                        waiting = [work = std::move(work)] { work(false); };
                        self->handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                                      {"params", {{"requestId", 3}}}},
                                     [&](std::string r, Room) { replies.push_back(std::move(r)); });
                        return [&]() { return std::exchange(waiting, nullptr); };
                    });
    self = &session;
    const auto send = [&](const json& message) {
        session.handle(message, [&](std::string r, Room) { replies.push_back(std::move(r)); });
    };
    send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    replies.clear();
    send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", "no_such_tool"}}}});
    EXPECT_FALSE(waiting) << "the call no longer waits for a thread";
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "") << "it ended without an answer";
    EXPECT_FALSE(session.full());
    session.drain();
}

TEST(Session, ClosingEndsEveryCallAsACancellationWouldAndTakesNoLaterOne) {
    Fixture f;
    f.call(1);
    f.call(2);
    f.call(3);
    const Work running = f.start(0);
    f.session.close();
    EXPECT_TRUE(f.deferred.empty()) << "the calls that waited for a thread were taken back";
    EXPECT_EQ(f.replies, (std::vector<std::string>{"", ""})) << "and ended without an answer";
    running(false);
    EXPECT_EQ(f.replies, (std::vector<std::string>{"", "", ""})) << "the running one is cancelled, whatever it ends with";
    f.call(4);
    EXPECT_TRUE(f.deferred.empty()) << "a later call is not placed at all";
    EXPECT_EQ(f.replies.size(), 4u);
    EXPECT_EQ(f.replies.back(), "");
    f.session.drain();
}

TEST(Session, WorkRunWithdrawnAnswersThatTheServerIsShuttingDownWithoutRunningTheTool) {
    Fixture f;
    f.call(1);
    f.call(2);
    f.run_all(true);
    ASSERT_EQ(f.replies.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const json reply = json::parse(f.replies[i]);
        EXPECT_EQ(reply["id"], i + 1);
        // The tool, an unknown one, would have answered -32602.
        EXPECT_EQ(reply["error"], (json{{"code", -32603}, {"message", "the server is shutting down: this tool call was not started"}}));
    }
    f.session.drain();
}

TEST(Session, ALineOverTheLimitIsRefusedAliveBeforeInitializationAndOnceRunning) {
    const std::string expected = R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)j"
                                 R"j("message":"message too large: the limit is 128 MiB (134217728 bytes)"}})j";
    Fixture f;
    f.session.refuse_too_large([&](std::string r, Room) { f.replies.push_back(std::move(r)); });
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0], expected);

    Session fresh(std::make_shared<const server::ForgejoServer>(server::ForgejoServer::from_env_with_policy(false, false)),
                  [](Work) { return Recall(); });
    std::vector<std::string> replies;
    fresh.refuse_too_large([&](std::string r, Room) { replies.push_back(std::move(r)); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], expected);
    EXPECT_EQ(fresh.state(), Session::State::awaiting_initialize) << "the client may still initialize";
}

}  // namespace
}  // namespace tarnwick::mcp
