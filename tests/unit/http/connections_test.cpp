// The registry of open connections: the exact cap, counted until a closed connection's socket is gone, the half
// that untrusted connections may hold, which one is closed to make room, and the bounded few that wait for it.
#include <gtest/gtest.h>

#include <algorithm>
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
    explicit Fixture(std::size_t cap = 8, std::size_t waiting = max_waiting)
        : connections(
              cap, [this](const auto& c, Verdict v, bool trusted) { decided.emplace_back(c.get(), v, trusted); },
              waiting) {}

    boost::asio::io_context io;
    std::vector<Decided> decided;  // what became of those that waited
    Connections connections;
    tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<tcp::socket> peers;

    std::shared_ptr<ConnectionState> fresh() {
        return std::make_shared<ConnectionState>(tcp::socket(io));
    }
    // One whose first bytes, part of a head, were all read when it was looked at.
    std::shared_ptr<ConnectionState> heard() {
        auto c = fresh();
        c->hear();
        return c;
    }
    // A connected one, whose peer has sent `sent`.
    std::shared_ptr<ConnectionState> connected(std::string_view sent = {}) {
        peers.emplace_back(io);
        peers.back().connect(acceptor.local_endpoint());
        auto c = std::make_shared<ConnectionState>(acceptor.accept());
        if (!sent.empty()) {
            boost::asio::write(peers.back(), boost::asio::buffer(sent));
            c->hear();  // as the look at its first bytes does
        }
        return c;
    }
    std::vector<std::shared_ptr<ConnectionState>> admitted(int count, FirstHead first) {
        std::vector<std::shared_ptr<ConnectionState>> all;
        for (int i = 0; i < count; ++i) {
            all.push_back(fresh());
            EXPECT_EQ(connections.admit(all.back(), first), Verdict::admitted);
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
    auto untrusted = f.admitted(4, FirstHead::nothing);
    auto late = f.fresh();
    EXPECT_EQ(f.connections.admit(late, FirstHead::nothing), Verdict::waiting);
    f.settle();
    EXPECT_TRUE(untrusted[0]->stop);
    EXPECT_FALSE(untrusted[1]->stop);
    EXPECT_TRUE(f.decided.empty());  // its socket is still open
    f.connections.remove(*untrusted[0]);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{late.get(), Verdict::admitted, false}}));
    EXPECT_TRUE(f.connections.trust(*untrusted[1]));  // which frees an untrusted slot
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::nothing), Verdict::admitted);
}

TEST(Connections, OneThatShowsTheTokenAtOnceTakesAnUntrustedSlotAndTheCapIsExact) {
    Fixture f;
    auto untrusted = f.admitted(4, FirstHead::nothing);
    auto trusted = f.admitted(4, FirstHead::token);
    // All 8 slots taken: a trusted newcomer has the oldest untrusted one closed for it, and waits for that.
    auto newcomer = f.fresh();
    EXPECT_EQ(f.connections.admit(newcomer, FirstHead::token), Verdict::waiting);
    f.settle();
    EXPECT_TRUE(untrusted[0]->stop);
    f.connections.remove(*untrusted[0]);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{newcomer.get(), Verdict::admitted, true}}));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(f.connections.trust(*untrusted[i]));
    // Every slot held by a connection that showed the token: nothing is closed for a newcomer of either kind.
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::token), Verdict::refused);
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::nothing), Verdict::refused);
    f.connections.remove(*trusted[0]);
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::nothing), Verdict::admitted);
}

TEST(Connections, OneWhoseBytesWaitUnreadIsClosedOnlyForANewcomerThatShowedTheToken) {
    Fixture f(4);  // at most 2 untrusted
    auto trusted = f.admitted(2, FirstHead::token);
    auto arriving = f.connected("POST /mcp HTTP/1.1\r\n");
    auto silent = f.connected();
    ASSERT_EQ(f.connections.admit(arriving, FirstHead::part), Verdict::admitted);
    ASSERT_EQ(f.connections.admit(silent, FirstHead::nothing), Verdict::admitted);
    auto newcomer = f.connected("GET");
    EXPECT_EQ(f.connections.admit(newcomer, FirstHead::part), Verdict::waiting);
    f.settle();
    EXPECT_FALSE(arriving->stop);  // older, but its head may bear the token
    EXPECT_TRUE(silent->stop);
    f.connections.remove(*silent);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{newcomer.get(), Verdict::admitted, false}}));
    // Every untrusted one has bytes waiting now: an untrusted newcomer waits for one to leave, while one that
    // showed the token has the oldest closed for it and goes first.
    f.decided.clear();
    auto patient = f.fresh();
    EXPECT_EQ(f.connections.admit(patient, FirstHead::nothing), Verdict::waiting);
    auto trusted_newcomer = f.fresh();
    EXPECT_EQ(f.connections.admit(trusted_newcomer, FirstHead::token), Verdict::waiting);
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
    auto untrusted = f.admitted(max_waiting, FirstHead::nothing);
    f.admitted(max_waiting, FirstHead::token);
    std::vector<std::shared_ptr<ConnectionState>> waiting;
    for (std::size_t i = 0; i < max_waiting; ++i) {
        waiting.push_back(f.fresh());
        EXPECT_EQ(f.connections.admit(waiting.back(), FirstHead::nothing), Verdict::waiting);
    }
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::nothing), Verdict::crowded);
    auto trusted = f.fresh();
    EXPECT_EQ(f.connections.admit(trusted, FirstHead::token), Verdict::waiting);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{waiting[0].get(), Verdict::refused, false}}));
    f.decided.clear();
    // The first slot to come free goes to the one that showed the token, each later one in turn.
    f.connections.remove(*untrusted[5]);
    f.connections.remove(*untrusted[6]);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{trusted.get(), Verdict::admitted, true},
                                               {waiting[1].get(), Verdict::admitted, false}}));
}

TEST(Connections, WithTheFewestSlotsAndNoPlaceToWaitOneWithTheTokenStillHasASlotAndTheRestAreRefusedAtOnce) {
    Fixture f(2, 0);  // as at the floor: one slot for those without the token
    auto flood = f.admitted(1, FirstHead::part);
    auto kept = f.fresh();
    ASSERT_EQ(f.connections.admit(kept, FirstHead::token), Verdict::admitted);
    // No place to wait: each newcomer is refused at once, and has one closed for those that follow.
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::part), Verdict::crowded);
    f.settle();
    EXPECT_TRUE(flood[0]->stop);
    EXPECT_FALSE(kept->stop);
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::nothing), Verdict::crowded);
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::token), Verdict::crowded);
    EXPECT_TRUE(f.decided.empty());
    f.connections.remove(*flood[0]);
    EXPECT_TRUE(f.decided.empty());  // nobody waited for its slot
    auto next = f.fresh();
    EXPECT_EQ(f.connections.admit(next, FirstHead::nothing), Verdict::admitted);
    // The slot of those with the token is the kept one's; once it is gone, the next with the token takes it.
    f.connections.remove(*kept);
    EXPECT_EQ(f.connections.admit(f.fresh(), FirstHead::token), Verdict::admitted);
}

TEST(Connections, ShutdownStopsThoseOpenRefusesThoseWaitingAndStopsThoseAdmittedAfter) {
    Fixture f(2);
    auto open = f.admitted(1, FirstHead::token);
    auto closing = f.admitted(1, FirstHead::nothing);
    auto waiting = f.fresh();
    ASSERT_EQ(f.connections.admit(waiting, FirstHead::nothing), Verdict::waiting);
    f.connections.stop_all();
    f.settle();
    EXPECT_TRUE(open[0]->stop);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{waiting.get(), Verdict::refused, false}}));
    f.connections.remove(*closing[0]);
    auto after = f.fresh();
    ASSERT_EQ(f.connections.admit(after, FirstHead::token), Verdict::admitted);
    EXPECT_TRUE(after->stop);
}

TEST(Connections, RoomIsMadeByRankToldHeldBackSilentThenTheHeadHeardFromLongestAgoAndBusyOnlyForTheToken) {
    using Phase = ConnectionState::Phase;
    // The untrusted half held by those named, in this order of accepting; which one a newcomer has closed for it.
    struct Case {
        std::vector<std::string_view> held;
        FirstHead newcomer;
        std::string_view closed;  // empty: none, and it waits for a slot to come free
        Verdict verdict = Verdict::waiting;
    };
    const std::vector<Case> cases = {
        {{"answering", "under_old", "silent", "held_back", "told"}, FirstHead::part, "told"},
        {{"answering", "under_old", "silent", "held_back"}, FirstHead::part, "held_back"},
        {{"answering", "under_new", "under_old", "silent"}, FirstHead::part, "silent"},
        {{"answering", "under_new", "under_old"}, FirstHead::part, "under_old"},
        {{"answering", "silent_older", "silent"}, FirstHead::nothing, "silent_older"},
        {{"answering", "under_old"}, FirstHead::nothing, ""},
        {{"silent", "held_back"}, FirstHead::held_back, "held_back"},
        {{"silent", "under_old"}, FirstHead::held_back, ""},
        {{"told", "silent"}, FirstHead::held_back, "told"},
        {{"answering", "under_old", "silent", "told"}, FirstHead::no_token, "", Verdict::crowded},
        {{"answering", "under_old", "silent", "told"}, FirstHead::tls, "", Verdict::crowded},
        {{"under_new", "answering"}, FirstHead::token, "under_new"},
        {{"answering", "told", "silent"}, FirstHead::token, "told"},
    };
    for (const auto& row : cases) {
        Fixture f(2 * row.held.size());
        std::vector<std::pair<std::string_view, std::shared_ptr<ConnectionState>>> held;
        for (const auto name : row.held) {
            auto c = f.fresh();
            if (name == "told") c->phase = Phase::told;
            if (name == "answering") c->phase = Phase::answering;
            if (name == "held_back") c->held_back = true;
            if (name == "under_old") c->heard = 100;
            if (name == "under_new") c->heard = 200;
            ASSERT_EQ(f.connections.admit(c, FirstHead::part), Verdict::admitted);
            held.emplace_back(name, c);
        }
        if (row.newcomer == FirstHead::token) f.admitted(static_cast<int>(row.held.size()), FirstHead::token);
        auto newcomer = f.fresh();
        newcomer->heard = 300;
        EXPECT_EQ(f.connections.admit(newcomer, row.newcomer), row.verdict) << row.closed;
        f.settle();
        std::string_view closed;
        for (const auto& [name, c] : held)
            if (c->stop) closed = name;
        EXPECT_EQ(closed, row.closed);
    }
}

TEST(Connections, OlderHeadsThatSendBytesNowAndThenDoNotMakeANewerHeadTheNextToClose) {
    {
        // Many heads under way, all older than a split head whose second write is yet to come, and each heard from
        // since, as a flood of slow heads sends every one of them a byte at once.
        Fixture f(2 * 40);
        std::vector<std::shared_ptr<ConnectionState>> older;
        for (int i = 0; i < 39; ++i) {
            older.push_back(f.fresh());
            older.back()->heard = 100 + i;
            ASSERT_EQ(f.connections.admit(older.back(), FirstHead::part), Verdict::admitted);
        }
        auto split = f.fresh();
        split->heard = 500;
        ASSERT_EQ(f.connections.admit(split, FirstHead::part), Verdict::admitted);
        for (int i = 0; i < 39; ++i) older[i]->heard = 1000 + i;
        EXPECT_EQ(f.connections.admit(f.heard(), FirstHead::part), Verdict::waiting);
        f.settle();
        EXPECT_FALSE(split->stop);
        EXPECT_TRUE(older.front()->stop);
    }
    {
        // The oldest have those bytes waiting unread: newcomers close none of them, and not the newer one instead.
        Fixture f(2 * 17);
        std::vector<std::shared_ptr<ConnectionState>> older;
        for (int i = 0; i < 16; ++i) {
            older.push_back(f.connected("POST /mcp HTTP/1.1\r\nX"));
            ASSERT_EQ(f.connections.admit(older.back(), FirstHead::part), Verdict::admitted);
        }
        auto split = f.heard();
        ASSERT_EQ(f.connections.admit(split, FirstHead::part), Verdict::admitted);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.connections.admit(f.heard(), FirstHead::part), Verdict::waiting);
        f.settle();
        EXPECT_FALSE(split->stop);
    }
}

TEST(Connections, HeadsUnderWayThatComeFasterThanClosedOnesLeaveHaveRoomMadeForThoseThatFollow) {
    Fixture f(128);  // at most 64 untrusted
    std::vector<std::shared_ptr<ConnectionState>> held;
    const auto stopped = [&] {
        f.settle();
        std::vector<std::shared_ptr<ConnectionState>> all;
        for (const auto& c : held)
            if (c->stop) all.push_back(c);
        return all;
    };
    const auto flood = [&](std::size_t count) {
        std::vector<Verdict> verdicts;
        for (std::size_t i = 0; i < count; ++i) {
            held.push_back(f.heard());
            verdicts.push_back(f.connections.admit(held.back(), FirstHead::part));
        }
        return verdicts;
    };
    flood(64);
    // Those past the few that may wait are refused, and still have some closed, for those that come next.
    auto verdicts = flood(max_waiting + 16);
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::waiting), max_waiting);
    const auto closed = stopped();
    ASSERT_GT(closed.size(), max_waiting);
    for (const auto& c : closed) f.connections.remove(*c);
    EXPECT_EQ(f.decided.size(), max_waiting);
    // As many again come before a token holder's first write: room was made, so it finds a place to wait.
    const std::size_t spare = closed.size() - max_waiting;
    verdicts = flood(spare + max_waiting - 1);
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::admitted), spare);
    EXPECT_EQ(f.connections.admit(f.heard(), FirstHead::part), Verdict::waiting);
}

TEST(Connections, ThoseWaitingWithNoneClosingForThemHaveOneClosedByTheNextThatFindsNoPlace) {
    Fixture f(16);  // at most 8 untrusted
    std::vector<std::shared_ptr<ConnectionState>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(f.connected("POST /mcp HTTP/1.1\r\n"));
        ASSERT_EQ(f.connections.admit(held.back(), FirstHead::part), Verdict::admitted);
    }
    // Each has bytes waiting unread, as each has for a moment when a flood sends all of its heads a byte at once.
    std::vector<std::shared_ptr<ConnectionState>> waiting;
    for (std::size_t i = 0; i < max_waiting; ++i) {
        waiting.push_back(f.heard());
        EXPECT_EQ(f.connections.admit(waiting.back(), FirstHead::part), Verdict::waiting);
    }
    const auto stopped = [&] {
        f.settle();
        const auto count = [](const auto& all) { return std::count_if(all.begin(), all.end(), [](const auto& c) { return c->stop; }); };
        return count(held) + count(waiting);
    };
    EXPECT_EQ(stopped(), 0);
    // Once those bytes are read, the next newcomer has one closed for those waiting, though it finds no place itself.
    for (const auto& c : held) {
        char bytes[64];
        c->stream.socket().read_some(boost::asio::buffer(bytes));
        c->hear();
    }
    EXPECT_EQ(f.connections.admit(f.heard(), FirstHead::part), Verdict::crowded);
    ASSERT_EQ(stopped(), 1);
    // Its leaving lets the first that waits in, and starts a close for each of the others.
    f.connections.remove(*held.front());
    EXPECT_EQ(f.decided.size(), 1u);
    EXPECT_EQ(stopped(), static_cast<long>(max_waiting));
}

TEST(Connections, OneChosenToCloseThatShowsTheTokenOrSendsBytesBeforeItIsStoppedStaysAndAnotherCloses) {
    Fixture f(4);  // at most 2 untrusted
    f.admitted(2, FirstHead::token);
    auto first = f.connected();
    auto second = f.connected();
    ASSERT_EQ(f.connections.admit(first, FirstHead::nothing), Verdict::admitted);
    ASSERT_EQ(f.connections.admit(second, FirstHead::nothing), Verdict::admitted);

    // Its head came with the token as it was chosen: it is answered, and the next oldest closes for the newcomer.
    auto newcomer = f.fresh();
    ASSERT_EQ(f.connections.admit(newcomer, FirstHead::nothing), Verdict::waiting);
    EXPECT_TRUE(f.connections.trust(*first));
    f.settle();
    EXPECT_FALSE(first->stop);
    EXPECT_TRUE(second->stop);
    f.connections.remove(*second);
    EXPECT_EQ(f.decided, (std::vector<Decided>{{newcomer.get(), Verdict::admitted, false}}));

    // Its first bytes came after it was chosen but before it was stopped: it stays, and the newcomer waits on.
    f.decided.clear();
    auto spoken = f.connected();
    f.connections.remove(*newcomer);
    ASSERT_EQ(f.connections.admit(spoken, FirstHead::nothing), Verdict::admitted);
    auto late = f.fresh();
    ASSERT_EQ(f.connections.admit(late, FirstHead::nothing), Verdict::waiting);
    boost::asio::write(f.peers.back(), boost::asio::buffer(std::string_view("POST")));
    f.settle();
    EXPECT_FALSE(spoken->stop);
    EXPECT_TRUE(f.decided.empty());
    // Then every slot is held by one that showed the token: the one waiting is told so.
    EXPECT_TRUE(f.connections.trust(*spoken));
    EXPECT_EQ(f.decided, (std::vector<Decided>{{late.get(), Verdict::refused, false}}));
}

}  // namespace
}  // namespace tarnwick::http
