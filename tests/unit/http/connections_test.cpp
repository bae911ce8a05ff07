// The registry of open connections: the exact cap, the half that untrusted connections may hold, the grace an
// untrusted one keeps, and which one is closed to make room.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/connection.hpp"
#include "http/connections.hpp"

namespace tarnwick::http {
namespace {

using Verdict = Connections::Verdict;
using namespace std::chrono_literals;

struct Fixture {
    boost::asio::io_context io;
    Connections connections{8};  // at most 4 untrusted
    Connections::Clock::time_point t0 = Connections::Clock::now();

    std::shared_ptr<ConnectionState> fresh() {
        return std::make_shared<ConnectionState>(boost::asio::ip::tcp::socket(io));
    }
    Verdict admit(const std::shared_ptr<ConnectionState>& c, bool trusted, Connections::Clock::duration at) {
        return connections.admit(c, trusted, t0 + at).verdict;
    }
    // Runs what making room posted: the closed connections learn that they must stop.
    void settle() {
        io.restart();
        io.poll();
    }
};

TEST(Connections, UntrustedOnesHoldHalfAndGiveWayOnlyAfterTheirGrace) {
    Fixture f;
    std::vector<std::shared_ptr<ConnectionState>> untrusted;
    for (int i = 0; i < 4; ++i) {
        untrusted.push_back(f.fresh());
        EXPECT_EQ(f.admit(untrusted.back(), false, i * 1ms), Verdict::admitted);
    }
    EXPECT_TRUE(f.connections.untrusted_full());
    auto late = f.fresh();
    const auto wait = f.connections.admit(late, false, f.t0 + 100ms);
    EXPECT_EQ(wait.verdict, Verdict::later);
    EXPECT_EQ(wait.retry_at, f.t0 + untrusted_grace);  // when the oldest has had its grace
    EXPECT_EQ(f.admit(late, false, untrusted_grace), Verdict::admitted);
    f.settle();
    EXPECT_TRUE(untrusted[0]->stop);
    EXPECT_FALSE(untrusted[1]->stop);
    EXPECT_FALSE(f.connections.trust(*untrusted[0]));  // closed to make room: its token comes too late
    EXPECT_TRUE(f.connections.trust(*untrusted[1]));   // which frees an untrusted slot
    EXPECT_FALSE(f.connections.untrusted_full());
    EXPECT_EQ(f.admit(f.fresh(), false, untrusted_grace), Verdict::admitted);
}

TEST(Connections, OneThatShowsTheTokenAtOnceNeedsNoGraceAndTheCapIsExact) {
    Fixture f;
    std::vector<std::shared_ptr<ConnectionState>> untrusted;
    for (int i = 0; i < 4; ++i) {
        untrusted.push_back(f.fresh());
        ASSERT_EQ(f.admit(untrusted.back(), false, 0ms), Verdict::admitted);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.admit(f.fresh(), true, 1ms), Verdict::admitted);
    // All 8 slots taken: a trusted newcomer takes the oldest untrusted one's at once.
    EXPECT_EQ(f.admit(f.fresh(), true, 2ms), Verdict::admitted);
    f.settle();
    EXPECT_TRUE(untrusted[0]->stop);
    EXPECT_EQ(f.admit(f.fresh(), false, 3ms), Verdict::later);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(f.connections.trust(*untrusted[i]));
    // Every slot held by a connection that showed the token: nothing is closed for a newcomer of either kind.
    EXPECT_EQ(f.admit(f.fresh(), true, 1s), Verdict::refused);
    EXPECT_EQ(f.admit(f.fresh(), false, 1s), Verdict::refused);
    f.connections.remove(*untrusted[1]);
    EXPECT_EQ(f.admit(f.fresh(), false, 1s), Verdict::admitted);
}

TEST(Connections, ShutdownStopsThoseOpenAndThoseAdmittedAfter) {
    Fixture f;
    auto open = f.fresh();
    ASSERT_EQ(f.admit(open, false, 0ms), Verdict::admitted);
    f.connections.stop_all();
    f.settle();
    EXPECT_TRUE(open->stop);
    auto after = f.fresh();
    ASSERT_EQ(f.admit(after, true, 0ms), Verdict::admitted);
    EXPECT_TRUE(after->stop);
}

}  // namespace
}  // namespace tarnwick::http
