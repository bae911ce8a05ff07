/*
 * Exercises the warm pool only through its public calls: threads start only when work needs them,
 * up to a cap, and new work goes to the thread that went idle last. Work past the cap waits, and
 * lanes take turns and are held to a share. A lane with nothing running may get further threads.
 * Waiting work can be withdrawn by ticket, a descriptor budget can hold work back, and shutdown
 * runs what waits. Timing is steered by Gate, which parks running work until the test opens it,
 * and by polling threads() and idle(), so each assertion is made in a known state. Fixed sleeps
 * mostly show that held-back work stays held back.
 */
#include "mcp/warm_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::mcp {
namespace {

// A gate that work waits at until the test opens it, and a count of the work that has arrived there.
class Gate {
public:
    // Counts the arrival and wakes any wait_for_arrivals before blocking, so the test learns that
    // work reached this point while the work stays held here.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Nothing resets open_, so an opened gate lets every present and later caller of pass through
    // at once.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Counts every arrival, including callers already let through; one condition variable serves
    // both waits, which is why pass and open notify all waiters.
    void wait_for_arrivals(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Polls every millisecond with no time limit, so a pool that never reaches the state hangs the
// test rather than failing it.
void wait_until(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What a piece of work saw: the thread it ran on.
struct Seen {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    // Locked because several pool threads may record at once; the tests read threads directly only
    // after waiting for size() to reach the count they expect.
    void record() {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return threads.size();
    }
};

// The cap allows eight threads, but each post waits until its piece has run and every started
// thread is idle again, so no two pieces overlap and one thread should serve all twenty.
TEST(WarmPool, StartsNoThreadBeforeWorkAndKeepsSequentialWorkOnOneThread) {
    WarmPool pool(8);
    EXPECT_EQ(pool.threads(), 0u);
    Seen seen;
    for (int i = 0; i < 20; ++i) {
        pool.post([&] { seen.record(); });
        wait_until([&] { return seen.size() == static_cast<std::size_t>(i + 1) && pool.idle() == pool.threads(); });
    }
    EXPECT_EQ(pool.threads(), 1u);
    EXPECT_EQ(std::set<std::thread::id>(seen.threads.begin(), seen.threads.end()).size(), 1u);
}

TEST(WarmPool, TheThreadIdleLastTakesTheNextWork) {
    WarmPool pool(8);
    // Sized once at construction and never resized, since Gate holds a mutex and cannot be moved.
    std::vector<Gate> gates(3);
    std::vector<std::thread::id> ids(3);
    for (int i = 0; i < 3; ++i)
        pool.post([&, i] {
            ids[i] = std::this_thread::get_id();
            gates[i].pass();
        });
    // Three pieces held at three gates at once force the pool to start three threads.
    for (auto& gate : gates) gate.wait_for_arrivals(1);
    EXPECT_EQ(pool.threads(), 3u);
    // They go idle in the order 2, 0, 1: thread 1 is the warmest.
    for (int i : {2, 0, 1}) {
        // Waiting for idle() to rise by one after each opening fixes the order in which the
        // threads go idle; opening all gates at once would leave that order to the scheduler.
        const std::size_t idle_before = pool.idle();
        gates[i].open();
        wait_until([&] { return pool.idle() == idle_before + 1; });
    }
    Seen seen;
    // The thread that ran piece 1 went idle last, so this piece must run on it, and no fourth
    // thread may start.
    pool.post([&] { seen.record(); });
    wait_until([&] { return seen.size() == 1; });
    EXPECT_EQ(seen.threads[0], ids[1]);
    EXPECT_EQ(pool.threads(), 3u);
}

TEST(WarmPool, WorkBeyondTheCapWaitsAndAllOfItRunsBeforeJoinReturns) {
    WarmPool pool(2);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i)
        pool.post([&] {
            gate.pass();
            ++done;
        });
    // Only two pieces can arrive: the cap of two stops a third thread, and the other four wait
    // inside the pool, so none has finished yet.
    gate.wait_for_arrivals(2);
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(done.load(), 0);
    gate.open();
    // join returns only after the four waiting pieces have also run, still on the same two
    // threads.
    pool.join();
    EXPECT_EQ(done.load(), 6);
    EXPECT_EQ(pool.threads(), 2u);
}

TEST(WarmPool, TryPostTakesOnlyWorkThatCanStartAtOnce) {
    WarmPool pool(2);
    Gate gate;
    std::atomic<int> done{0};
    std::function<void()> work = [&] {
        gate.pass();
        ++done;
    };
    for (int i = 0; i < 2; ++i) {
        // Each call gets its own copy, so work itself is never handed to the pool and can be
        // copied again below.
        std::function<void()> copy = work;
        EXPECT_TRUE(pool.try_post(copy));  // a new thread each, under the cap
    }
    gate.wait_for_arrivals(2);
    std::function<void()> refused = work;
    // Both threads sit at the gate and the cap is reached, so the piece cannot start at once and
    // try_post refuses it instead of queueing it.
    EXPECT_FALSE(pool.try_post(refused));
    EXPECT_TRUE(refused) << "refused work is left with the caller";
    gate.open();
    wait_until([&] { return pool.idle() == 2; });
    // Once both threads are idle, the same function that was refused is taken; done ends at three,
    // the two first pieces plus this one.
    EXPECT_TRUE(pool.try_post(refused));  // an idle thread takes it
    pool.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(pool.threads(), 2u);
}

TEST(WarmPool, WorkReachesAThreadThatStillLooksForItAndOneThatSleeps) {
    // Work posted at once after the last piece finds the idle thread still looking; work posted after a pause
    // finds it asleep. Either way nothing is lost: each piece runs before the next is posted.
    WarmPool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    for (int i = 0; i < 400; ++i) {
        while (i > 0 && pool.idle() != 1) std::this_thread::yield();
        if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pool.post([&] {
            std::lock_guard lock(mutex);
            ++done;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        // The ten second bound turns a lost wake-up into a failure that names the piece instead of
        // a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done == i + 1; })) << "piece " << i;
    }
    pool.join();
    EXPECT_EQ(pool.threads(), 1u);  // one after another, all on the one warm thread
}

TEST(WarmPool, LanesWithWaitingWorkTakeTurnsAndEachKeepsItsOrder) {
    WarmPool pool(1);
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    auto work = [&](std::string name) {
        // name is captured by value, since the string argument dies when work returns; only a1
        // stops at the gate, so it holds the pool's single thread while the rest queue.
        return [&, name] {
            if (name == "a1") gate.pass();
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    const auto a = pool.lane();
    const auto b = pool.lane();
    pool.post(a, work("a1"));
    gate.wait_for_arrivals(1);
    for (const char* name : {"a2", "a3", "a4", "a5"}) pool.post(a, work(name));
    for (const char* name : {"b1", "b2"}) pool.post(b, work(name));
    pool.post(work("own"));  // the pool's own lane takes its turn too
    // Turns while a1 runs are b then own; a rejoins only when a1 ends, giving b1, own, a2. own
    // then has nothing left, so b and a alternate until b is empty: b2, then a3 to a5.
    gate.open();
    pool.join();
    // Each lane comes back to the end of the turns once its running work is done.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "own", "a2", "b2", "a3", "a4", "a5"}));
}

// Lanes with work held at a gate: which pieces have started, by lane.
struct Started {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    // One gate shared by every piece made by work, so all of them stay held until the test opens
    // it.
    Gate gate;
    // The name is recorded before the gate, so names lists every piece that has started even while
    // all of them are still held.
    std::function<void()> work(std::string name) {
        return [this, name] {
            {
                std::lock_guard lock(mutex);
                names.push_back(name);
                changed.notify_all();
            }
            gate.pass();
        };
    }
    // Gives up after ten seconds and returns false, which callers turn into a failing ASSERT_TRUE
    // instead of a hang.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return names.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return names.size();
    }
};

TEST(WarmPool, ALaneRunsNoMoreThanItsShareAndOthersStartBesideIt) {
    // As this test uses it: a cap of four threads, a share of two per lane and no further threads.
    WarmPool pool(4, 2, 0);
    Started started;
    const auto a = pool.lane();
    const auto b = pool.lane();
    for (const char* name : {"a1", "a2", "a3", "a4"}) pool.post(a, started.work(name));
    // a1 and a2 fill a's share of two; a3 and a4 must wait although two of the four threads are
    // still allowed.
    ASSERT_TRUE(started.wait_for(2));
    pool.post(b, started.work("b1"));
    ASSERT_TRUE(started.wait_for(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started.count(), 3u) << "a3 and a4 wait for a's own work to end, with threads idle";
    // Three threads: two for a and one for b1, with none started for a's waiting pieces.
    EXPECT_EQ(pool.threads(), 3u);
    started.gate.open();
    pool.join();
    EXPECT_EQ(started.count(), 5u);
}

TEST(WarmPool, ALaneWithNothingRunningStartsPastThePoolUpToTheFurtherThreadsWhichEndOnceIdle) {
    // A pool of two, a lane share of two and up to two further threads; a1 and a2 take the whole
    // pool, so a3 waits.
    WarmPool pool(2, 2, 2);
    Started started;
    const auto a = pool.lane(), b = pool.lane(), c = pool.lane(), d = pool.lane();
    for (const char* name : {"a1", "a2", "a3"}) pool.post(a, started.work(name));
    ASSERT_TRUE(started.wait_for(2));
    // The pool is taken and nothing of b runs: b1 waits a moment for one of its threads, then gets a further one.
    pool.post(b, started.work("b1"));
    ASSERT_TRUE(started.wait_for(3));
    EXPECT_NE(pool.post(b, started.work("b2")), 0u) << "b has a piece running: the second waits for the pool";
    // c has nothing running, so c1 takes the second further thread, bringing the count to four.
    pool.post(c, started.work("c1"));
    ASSERT_TRUE(started.wait_for(4));
    EXPECT_NE(pool.post(d, started.work("d1")), 0u) << "past the further threads, work waits";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started.count(), 4u);
    EXPECT_EQ(pool.threads(), 4u);
    started.gate.open();
    // Seven started: the four held pieces plus a3, b2 and d1 once the gate opens; the two further
    // threads then end when idle, leaving two.
    ASSERT_TRUE(started.wait_for(7));
    wait_until([&] { return pool.threads() == 2 && pool.idle() == 2; });  // idle threads past the pool end
    pool.join();
    std::lock_guard lock(started.mutex);
    // c1 started fourth, ahead of a3 and b2 which were posted before it.
    EXPECT_EQ(started.names[3], "c1");
}

TEST(WarmPool, WorkThatWaitsCanBeWithdrawnOnceAndWorkThatStartedCannot) {
    WarmPool pool(1);
    Gate gate;
    std::atomic<int> ran{0};
    // A post that starts at once returns 0; only waiting work gets a nonzero ticket, and each
    // ticket differs.
    EXPECT_EQ(pool.post([&] {
        gate.pass();
        ++ran;
    }), 0u);
    gate.wait_for_arrivals(1);
    const std::uint64_t second = pool.post([&] { ++ran; });
    const std::uint64_t third = pool.post([&] { ++ran; });
    ASSERT_NE(second, 0u);
    ASSERT_NE(third, second);
    // withdraw hands back the waiting function itself, which the caller can still run later; the
    // second withdraw of the same ticket finds nothing.
    auto taken = pool.withdraw(second);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(pool.withdraw(second));
    gate.open();
    // Two runs means the held first piece and the third; the second was taken out before it could
    // start.
    wait_until([&] { return ran.load() == 2; });
    EXPECT_FALSE(pool.withdraw(third)) << "it has run";
    // The withdrawn function runs on the test thread, bringing the total to three.
    taken();
    pool.join();
    EXPECT_EQ(ran.load(), 3);
}

TEST(WarmPool, ALaneBelowItsFairShareGetsFurtherThreadsUpToIt) {
    // Six threads among three lanes with work: a and b hold three each, so c's fair share is two.
    WarmPool pool(6, 3, 6);
    Started started;
    const auto a = pool.lane(), b = pool.lane(), c = pool.lane();
    for (const char* name : {"a1", "a2", "a3", "b1", "b2", "b3"})
        pool.post(name[0] == 'a' ? a : b, started.work(name));
    ASSERT_TRUE(started.wait_for(6));
    // All six pool threads are held, so c's pieces can start only on further threads, and only up
    // to c's fair share of two.
    for (const char* name : {"c1", "c2", "c3"}) pool.post(c, started.work(name));
    ASSERT_TRUE(started.wait_for(8)) << "c1 and c2 each get a further thread, with one of c's running already";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started.count(), 8u) << "c3 waits: c runs its fair share";
    started.gate.open();
    pool.join();
    EXPECT_EQ(started.count(), 9u);
}

TEST(WarmPool, WorkWaitsForDescriptorsAndRunsOnceRunningWorkGivesThemBack) {
    // Room for exactly one call and one thread: the first piece takes it all, so the second waits
    // while three more threads are allowed, and take_inline is refused too.
    descriptors::Budget budget(descriptors::per_call + descriptors::per_thread);
    WarmPool pool(4, &budget);
    Started started;
    EXPECT_EQ(pool.post(started.work("first")), 0u);
    ASSERT_TRUE(started.wait_for(1));
    EXPECT_NE(pool.post(started.work("second")), 0u) << "no descriptors left: it waits although threads are free";
    EXPECT_FALSE(pool.take_inline(descriptors::per_call));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started.count(), 1u);
    started.gate.open();
    // Opening the gate ends the first piece, and what it held is enough for the second to start.
    ASSERT_TRUE(started.wait_for(2)) << "the first one's descriptors go to it";
    pool.join();
    EXPECT_EQ(budget.taken(), 0u) << "work and threads have given everything back";
}

TEST(WarmPool, DescriptorsKeptIdleAreReclaimedForWorkThatNeedsThem) {
    descriptors::Budget budget(descriptors::per_call + descriptors::per_thread);
    std::size_t reclaimed = 0;
    // Taken before the pool exists, this share leaves too little for a piece's call and thread.
    ASSERT_TRUE(budget.try_take(descriptors::per_idle_handle_set));  // something kept idle holds a share
    // Records how much was asked and gives the idle share back; the post below can start at once
    // only because this runs.
    budget.set_reclaimer([&](std::size_t wanted) {
        reclaimed += wanted;
        budget.give(descriptors::per_idle_handle_set);
    });
    WarmPool pool(2, &budget);
    std::atomic<bool> ran{false};
    EXPECT_EQ(pool.post([&] { ran = true; }), 0u) << "what was kept idle gave way";
    pool.join();
    EXPECT_TRUE(ran.load());
    EXPECT_GT(reclaimed, 0u);
}

TEST(WarmPool, WorkThatOpensNothingHoldsOnlyItsThreadSoACallAlwaysRunsBesideIt) {
    // The smallest stdio plan: one call and its thread, and the thread of the reading, which waits on its input.
    descriptors::Budget budget(descriptors::plan_stdio(24).calls);
    WarmPool pool(4, &budget);
    Started started;
    Gate input;
    EXPECT_EQ(pool.post(started.work("a")), 0u);
    // Posted with per_reader as its need, this piece holds only its thread, so it starts beside a
    // instead of waiting for call descriptors.
    EXPECT_EQ(pool.post([&] { input.pass(); }, descriptors::per_reader), 0u) << "its thread is all it needs";
    ASSERT_TRUE(started.wait_for(1));
    input.wait_for_arrivals(1);
    EXPECT_NE(pool.post(started.work("b")), 0u) << "a holds the call's descriptors";
    started.gate.open();
    ASSERT_TRUE(started.wait_for(2)) << "a's descriptors go to b, not to the reading";
    // With a and b finished, one thread is idle and the other still runs the reading, so no call
    // holds descriptors.
    wait_until([&] { return pool.idle() == 1; });
    EXPECT_TRUE(pool.take_inline(descriptors::per_call)) << "with no call running, the reading may run one itself";
    EXPECT_FALSE(pool.take_inline(descriptors::per_call)) << "but only one";
    pool.give_inline(descriptors::per_call);
    input.open();
    pool.join();
    EXPECT_EQ(budget.taken(), 0u);
}

TEST(WarmPool, AThreadLeavingWorkThatOpenedNothingTakesWhatTheNextWorkNeedsOrLeavesItWaiting) {
    // The same steps run with and without room for a second call: the reader's thread, freed by
    // opening input, should start b only when the budget also covers b's call.
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "the budget has room for it" : "the budget has none left");
        // The reading's thread, a call with its thread, and for `room` a second call beside them.
        descriptors::Budget budget(descriptors::per_call + 2 * descriptors::per_thread +
                                   (room ? descriptors::per_call : 0));
        WarmPool pool(2, &budget);
        Started started;
        Gate input;
        pool.post([&] { input.pass(); }, descriptors::per_reader);
        input.wait_for_arrivals(1);
        pool.post(started.work("a"));
        ASSERT_TRUE(started.wait_for(1));
        // The reader and a occupy both threads allowed, so b waits whatever the budget holds.
        ASSERT_NE(pool.post(started.work("b")), 0u) << "both threads are taken";
        input.open();
        if (room) {
            EXPECT_TRUE(started.wait_for(2)) << "the reading's thread takes b, with descriptors of b's own";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(started.count(), 1u) << "b waits for a's descriptors";
        }
        started.gate.open();
        pool.join();
        EXPECT_EQ(started.count(), 2u);
        EXPECT_EQ(budget.taken(), 0u);
    }
}

TEST(WarmPool, WorkRunInlineTakesItsDescriptorsWithRoomForAThreadBesideItAndReclaimsOnlyWhatIsShort) {
    struct Case {
        const char* name;
        std::size_t total;
        bool kept_idle;  // a handle set holds a share, which the reclaimer closes
        bool taken;
    };
    // Short names for the two descriptor amounts that the case totals are built from.
    constexpr std::size_t call = descriptors::per_call, thread = descriptors::per_thread;
    for (const Case& c : {Case{"room for the call and a new thread", call + thread, false, true},
                          Case{"room for the call alone", call, false, false},
                          Case{"room once what is kept idle closes", call + thread, true, true}}) {
        SCOPED_TRACE(c.name);
        descriptors::Budget budget(c.total);
        std::size_t asked = 0;
        if (c.kept_idle) {
            // try_take_kept takes a share that the reclaimer gives back; with a total of call plus
            // thread, the call plus room for a thread is short by exactly that share.
            ASSERT_TRUE(budget.try_take_kept(descriptors::per_idle_handle_set));
            budget.set_reclaimer([&](std::size_t wanted) {
                asked = wanted;
                budget.give(descriptors::per_idle_handle_set);
            });
        }
        WarmPool pool(2, &budget);
        // take_inline needs room for the call and a thread beside it but takes only the call, so
        // the call-only case is refused and a success leaves taken() equal to call.
        EXPECT_EQ(pool.take_inline(call), c.taken);
        EXPECT_EQ(budget.taken(), c.taken ? call : 0u) << "the new thread's descriptor is left for it";
        if (c.kept_idle) {
            EXPECT_EQ(asked, descriptors::per_idle_handle_set) << "what was short, not the whole";
        }
        if (c.taken) pool.give_inline(call);
        EXPECT_EQ(budget.taken(), 0u);
        std::function<void()> passed = [] {};
        // Once everything is back, a piece needing only its thread can be passed when the total
        // covers one thread.
        EXPECT_EQ(pool.try_post(passed, descriptors::per_reader), c.total >= thread);
        pool.join();
    }
}

TEST(WarmPool, WorkWithdrawnFromAWaitingLaneLeavesNoStaleGraceForItsNextWork) {
    // A pool of one, a share of one and one further thread; b's waiting piece gets a further
    // thread only after a grace wait.
    WarmPool pool(1, 1, 1);
    Started started;
    const auto a = pool.lane(), b = pool.lane();
    pool.post(a, started.work("a1"));
    ASSERT_TRUE(started.wait_for(1));
    const std::uint64_t ticket = pool.post(b, started.work("b1"));
    ASSERT_NE(ticket, 0u);
    ASSERT_TRUE(pool.withdraw(b, ticket));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // far past the grace the withdrawn work began
    const auto posted = std::chrono::steady_clock::now();
    pool.post(b, started.work("b2"));
    ASSERT_TRUE(started.wait_for(2));
    // b2 must wait a grace of its own from its own post; a start time kept from the withdrawn b1
    // would make the grace look spent after the 50 ms sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(9)) << "b2 waited its own grace";
    started.gate.open();
    pool.join();
}

TEST(WarmPool, AtShutDownEveryWaitingPieceAndEveryLaterOneRunsAtOnceWhileRunningWorkGoesOn) {
    // Two threads, a lane's share one: a and b run one piece each, a2 and b2 wait in lanes at their share (in
    // neither line), own1 waits below its share, first in line.
    WarmPool pool(2, 1, 0);
    Started started;
    const auto a = pool.lane(), b = pool.lane();
    pool.post(a, started.work("a1"));
    pool.post(b, started.work("b1"));
    ASSERT_TRUE(started.wait_for(2));
    std::vector<std::string> ran;  // only ever touched by this thread
    const auto here = std::this_thread::get_id();
    const auto withdrawn = [&](std::string name) {
        return [&, name] {
            EXPECT_EQ(std::this_thread::get_id(), here) << name;
            EXPECT_TRUE(pool.shutting_down()) << name;
            ran.push_back(name);
        };
    };
    EXPECT_NE(pool.post(a, withdrawn("a2")), 0u);
    EXPECT_NE(pool.post(b, withdrawn("b2")), 0u);
    EXPECT_NE(pool.post(withdrawn("own1")), 0u);
    EXPECT_FALSE(pool.shutting_down());
    // shut_down runs every waiting piece on this thread before it returns, while a1 and b1 stay
    // held at their gate; the order among them is not checked, hence the sort.
    pool.shut_down();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"a2", "b2", "own1"}));
    // After shutdown a post runs its work at once on the caller's thread and returns 0 instead of
    // a ticket.
    EXPECT_EQ(pool.post(a, withdrawn("a3")), 0u) << "later work waits no more";
    EXPECT_EQ(ran.back(), "a3");
    EXPECT_EQ(started.count(), 2u);
    started.gate.open();
    pool.join();
    // No piece of the gated kind was ever queued after the first two, so opening the gate starts
    // nothing new.
    EXPECT_EQ(started.count(), 2u);
    EXPECT_EQ(ran.size(), 4u);
}

TEST(WarmPool, WorkThatThrowsEndsOnlyItselfAndTheThreadServesOn) {
    WarmPool pool(1);
    // Both a standard exception and a thrown int must be caught inside the pool, or the one thread
    // would end and the last piece would never run.
    pool.post([] { throw std::runtime_error("escaped"); });
    pool.post([] { throw 42; });
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    pool.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(WarmPool, JoinWithoutWorkAndTwiceReturns) {
    // join with no work starts no thread, and a second join on the finished pool also returns.
    WarmPool pool(4);
    pool.join();
    pool.join();
    EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace tarnwick::mcp
