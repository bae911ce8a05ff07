// The registry of open connections: the exact cap, counted until a closed connection's socket is gone, the half
// that untrusted connections may hold, which one is closed to make room, and the bounded few that wait for it.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "http/connection.hpp"
#include "http/connections.hpp"

namespace tarnwick::http {
namespace {

using Verdict = Connections::Verdict;
using tcp = boost::asio::ip::tcp;
using Decided = std::tuple<const ConnectionState*, Verdict, bool>;

struct Fixture {
    explicit Fixture(std::size_t cap = 8) : connections(cap, [this](const auto& c, Verdict v, bool trusted) {
        decided.emplace_back(c.get(), v, trusted);
    }) {}

    boost::asio::io_context io;
    std::vector<Decided> decided;  // what became of those that waited
    Connections connections;
    tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<tcp::socket> peers;

    std::shared_ptr<ConnectionState> fresh() {
        return std::make_shared<ConnectionState>(tcp::socket(io));
    }
    // A connected one, whose peer has sent `sent`.
    std::shared_ptr<ConnectionState> connected(std::string_view sent = {}) {
        peers.emplace_back(io);
        peers.back().connect(acceptor.local_endpoint());
        auto c = std::make_shared<ConnectionState>(acceptor.accept());
        if (!sent.empty()) boost::asio::write(peers.back(), boost::asio::buffer(sent));
        return c;
    }
    std::vector<std::shared_ptr<ConnectionState>> admitted(int count, bool trusted) {
        std::vector<std::shared_ptr<ConnectionState>> all;
        for (int i = 0; i < count; ++i) {
            all.push_back(fresh());
            EXPECT_EQ(connections.admit(all.back(), trusted), Verdict::admitted);
        }
        return all;
    }
    // Runs what making room posted: the closed connections learn that they must stop.
    void settle() {
        io.restart();
        io.poll();
    }
};

TEST(Connections, AnUntrustedNewcomerClosesTheOldestUntrustedOneAndGetsItsSlotOnlyOnceItHasClosed) {
    Fixture f;
    auto untrusted = f.admitted(4, false);
    auto late = f.fresh();
    EXPECT_EQ(f.connections.admit(late, false), Verdict::waiting);
    f.settle();
    EXPECT_TRUE(untrusted[0]->stop);
    EXPECT_FALSE(untrusted[1]->stop);
    EXPECT_FALSE(f.connections.trust(*untrusted[0]));  // closed to make room: its token comes too late
    EXPECT_TRUE(f.decided.empty());                    // its socket is still open
    f.connections.remove(*untrusted[0]);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{late.get(), Verdict::admitted, false}}));
    EXPECT_TRUE(f.connections.trust(*untrusted[1]));  // which frees an untrusted slot
    EXPECT_EQ(f.connections.admit(f.fresh(), false), Verdict::admitted);
}

TEST(Connections, OneThatShowsTheTokenAtOnceTakesAnUntrustedSlotAndTheCapIsExact) {
    Fixture f;
    auto untrusted = f.admitted(4, false);
    auto trusted = f.admitted(4, true);
    // All 8 slots taken: a trusted newcomer has the oldest untrusted one closed for it, and waits for that.
    auto newcomer = f.fresh();
    EXPECT_EQ(f.connections.admit(newcomer, true), Verdict::waiting);
    f.settle();
    EXPECT_TRUE(untrusted[0]->stop);
    f.connections.remove(*untrusted[0]);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{newcomer.get(), Verdict::admitted, true}}));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(f.connections.trust(*untrusted[i]));
    // Every slot held by a connection that showed the token: nothing is closed for a newcomer of either kind.
    EXPECT_EQ(f.connections.admit(f.fresh(), true), Verdict::refused);
    EXPECT_EQ(f.connections.admit(f.fresh(), false), Verdict::refused);
    f.connections.remove(*trusted[0]);
    EXPECT_EQ(f.connections.admit(f.fresh(), false), Verdict::admitted);
}

TEST(Connections, OneWhoseBytesWaitUnreadIsClosedOnlyForANewcomerThatShowedTheToken) {
    Fixture f(4);  // at most 2 untrusted
    auto trusted = f.admitted(2, true);
    auto arriving = f.connected("POST /mcp HTTP/1.1\r\n");
    auto silent = f.connected();
    ASSERT_EQ(f.connections.admit(arriving, false), Verdict::admitted);
    ASSERT_EQ(f.connections.admit(silent, false), Verdict::admitted);
    auto newcomer = f.connected("GET");
    EXPECT_EQ(f.connections.admit(newcomer, false), Verdict::waiting);
    f.settle();
    EXPECT_FALSE(arriving->stop);  // older, but its head may bear the token
    EXPECT_TRUE(silent->stop);
    f.connections.remove(*silent);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{newcomer.get(), Verdict::admitted, false}}));
    // Every untrusted one has bytes waiting now: an untrusted newcomer waits for one to leave, while one that
    // showed the token has the oldest closed for it and goes first.
    f.decided.clear();
    auto patient = f.fresh();
    EXPECT_EQ(f.connections.admit(patient, false), Verdict::waiting);
    auto trusted_newcomer = f.fresh();
    EXPECT_EQ(f.connections.admit(trusted_newcomer, true), Verdict::waiting);
    f.settle();
    EXPECT_TRUE(arriving->stop);
    EXPECT_FALSE(newcomer->stop);
    f.connections.remove(*arriving);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{trusted_newcomer.get(), Verdict::admitted, true}}));
    f.connections.remove(*newcomer);
    EXPECT_EQ(f.decided.back(), (Decided{patient.get(), Verdict::admitted, false}));
}

TEST(Connections, FewWaitAndOneThatShowedTheTokenTakesTheWaitOfOneThatDidNot) {
    Fixture f(2 * max_waiting);  // as many untrusted as may wait
    auto untrusted = f.admitted(max_waiting, false);
    f.admitted(max_waiting, true);
    std::vector<std::shared_ptr<ConnectionState>> waiting;
    for (std::size_t i = 0; i < max_waiting; ++i) {
        waiting.push_back(f.fresh());
        EXPECT_EQ(f.connections.admit(waiting.back(), false), Verdict::waiting);
    }
    EXPECT_EQ(f.connections.admit(f.fresh(), false), Verdict::crowded);
    auto trusted = f.fresh();
    EXPECT_EQ(f.connections.admit(trusted, true), Verdict::waiting);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{waiting[0].get(), Verdict::refused, false}}));
    f.decided.clear();
    // The first slot to come free goes to the one that showed the token, each later one in turn.
    f.connections.remove(*untrusted[5]);
    f.connections.remove(*untrusted[6]);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{trusted.get(), Verdict::admitted, true},
                                               {waiting[1].get(), Verdict::admitted, false}}));
}

TEST(Connections, ShutdownStopsThoseOpenRefusesThoseWaitingAndStopsThoseAdmittedAfter) {
    Fixture f(2);
    auto open = f.admitted(1, true);
    auto closing = f.admitted(1, false);
    auto waiting = f.fresh();
    ASSERT_EQ(f.connections.admit(waiting, false), Verdict::waiting);
    f.connections.stop_all();
    f.settle();
    EXPECT_TRUE(open[0]->stop);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{waiting.get(), Verdict::refused, false}}));
    f.connections.remove(*closing[0]);
    auto after = f.fresh();
    ASSERT_EQ(f.connections.admit(after, true), Verdict::admitted);
    EXPECT_TRUE(after->stop);
}

}  // namespace
}  // namespace tarnwick::http
