// The blocking pool of tool calls: the thread that went idle last takes the next piece of work, so calls
// made one after another stay on one warm thread (its caches, its HTTP handle and connection). Threads
// are started only when no idle one is left. Work comes in lanes, one a session: a lane runs at most its
// share of the pool at once, and beyond the pool's size work waits in its lane, in arrival order, while lanes
// with waiting work take the threads that come free in turn. A lane that runs less than its fair share (the
// pool divided among the lanes with work) never waits for the threads other lanes hold: it is first in line for
// the next thread that comes free, and when none does within a short grace it gets one of a bounded number of
// further threads. Idle threads beyond the pool's size end. Work also takes its descriptors from a budget
// before it starts, and waits in its lane while the budget has none left. The thread that went idle last looks
// for work a little while before it sleeps; the others sleep at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/core/descriptors.hpp"

namespace tarnwick::mcp {

class WarmPool {
public:
    // One session's place in the pool's turns. Its fields belong to the pool's lock.
    class Lane {
        friend class WarmPool;
        struct Waiting {
            std::function<void()> work;
            std::uint64_t ticket;
            std::size_t cost;  // its descriptors
        };
        std::deque<Waiting> waiting_;
        unsigned running_ = 0;
        bool active_ = false;    // has work running or waiting: one of the lanes the pool is shared among
        std::size_t active_at_ = 0;  // while active, its place in active_lanes_
        bool in_turns_ = false;  // waits for a thread with others of its kind
        bool starved_ = false;   // waits for a thread with less than its fair share running
        std::chrono::steady_clock::time_point starved_since_;
    };

    // `threads` run work from any lane, a lane runs at most `lane_share` pieces at once, and up to
    // `extra_threads` more start work for lanes below their fair share while the others are all taken. With a
    // `budget`, each piece of work takes its cost in descriptors from it while it runs, and each thread
    // descriptors::per_thread while it lives.
    WarmPool(unsigned threads, unsigned lane_share, unsigned extra_threads, descriptors::Budget* budget = nullptr);
    // One lane's pool (stdio): all of it is the lane's share.
    explicit WarmPool(unsigned threads, descriptors::Budget* budget = nullptr)
        : WarmPool(threads, threads, 0, budget) {}
    ~WarmPool();
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    std::shared_ptr<Lane> lane() const { return std::make_shared<Lane>(); }
    // Work that waits does so in `lane`; without one, in the pool's own. 0 when the work started at once,
    // otherwise the ticket that withdraw takes it back by while it waits. `cost`: the descriptors it may open.
    std::uint64_t post(const std::shared_ptr<Lane>& lane, std::function<void()> work,
                       std::size_t cost = descriptors::per_call);
    std::uint64_t post(std::function<void()> work, std::size_t cost = descriptors::per_call) {
        return post(own_lane_, std::move(work), cost);
    }
    // Takes back work that still waits; empty when it has started (or was never waiting).
    std::function<void()> withdraw(const std::shared_ptr<Lane>& lane, std::uint64_t ticket);
    std::function<void()> withdraw(std::uint64_t ticket) { return withdraw(own_lane_, ticket); }
    // Posts `work` to the pool's own lane only when a thread can start it at once (an idle one, or a new one
    // under the cap); false, with `work` left as it was, when it would have to wait.
    bool try_post(std::function<void()>& work, std::size_t cost = descriptors::per_call);
    // For work that a thread of the pool runs inside the work it has (the stdio reading runs the call it read):
    // takes its descriptors when no work of the pool's own lane waits before it and try_post could still start
    // work that opens nothing beside it at once; false, with nothing taken, when it should be posted instead.
    // give_inline gives them back once it is done.
    bool take_inline(std::size_t cost);
    void give_inline(std::size_t cost) noexcept;
    // Shutdown: from now on no work waits. Every piece that waits, in any lane, is taken out and run at once on
    // the calling thread, and so is work posted later; work that starts from now on finds shutting_down() true,
    // and runs withdrawn (it answers without working). Work that runs already goes on.
    void shut_down();
    bool shutting_down() const noexcept { return shutting_down_.load(); }
    // Runs everything posted so far to its end, then stops the threads.
    void join();
    // Tells its size and shares at debug level, for whoever reads how the process was set up.
    void log_size() const;
    // Threads started so far and not ended, and how many of them wait for work.
    std::size_t threads() const;
    std::size_t idle() const;

private:
    // Values of Worker::ready.
    static constexpr std::uint32_t looking = 0, handed = 1, asleep = 2;
    // About one round trip of a client that sends its next request as soon as the answer is in: long enough
    // to catch that request, short enough to cost little when none comes.
    static constexpr auto spin_time = std::chrono::microseconds(200);
    // How long a lane with nothing running waits for a thread of the pool before it gets a further one. Quick
    // calls free a thread far sooner; calls that wait on a peer hold theirs far longer. A thread for every such
    // lane at once would cost a wake-up per call whenever the pool is taken by quick calls alone.
    static constexpr auto grace = std::chrono::milliseconds(10);
    struct Worker {
        // looking: idle, not asleep yet; handed: work or stop is set; asleep: sleeps on the word, must be woken
        std::atomic<std::uint32_t> ready{looking};
        std::function<void()> work;
        std::size_t cost = 0;        // of `work`
        std::shared_ptr<Lane> lane;  // of `work`, and then of the work running
        bool stop = false;
        std::thread thread;
    };
    static void hand(Worker& worker);  // after work or stop was set under the lock
    // Runs one piece of work; what it lets escape is its own failure, which is logged, and the caller goes on.
    static void run_work(std::function<void()>& work) noexcept;
    void wait_for_work(Worker& self);
    void run(Worker& self);
    // With the lock held: whether work of `lane` may start now rather than wait.
    bool may_start(const Lane& lane) const;
    // With the lock held: what each lane with work may run before it stops coming first, and whether `lane` runs
    // less than that.
    unsigned fair_share() const;
    bool below_share(const Lane& lane) const;
    // With the lock held, after `lane`'s running or waiting work changed: counts it among the lanes with work
    // or not, and when one has left, puts the lanes now below their share first in line.
    void note(const std::shared_ptr<Lane>& lane);
    // With the lock held: takes a lane out of the turns and off the first line (it has nothing waiting).
    void unqueue(const std::shared_ptr<Lane>& lane);
    // Descriptors of a piece of work, taken before it starts (false: none left) and given back after it.
    bool take_descriptors(std::size_t n);
    void give_descriptors(std::size_t n) noexcept;
    // With the lock held, as a thread goes from work that held `held` descriptors to work that costs `cost`:
    // gives back what is over or takes what is short; false, with nothing changed, when the budget has too few.
    bool pass_descriptors(std::size_t& held, std::size_t cost);
    // With the lock held: hands `work` to an idle thread or a new one; false when neither is there, or the
    // descriptors are not. Throws std::system_error, with `work` given back, when no thread can be started.
    bool start(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Lane>& lane, std::function<void()>& work,
               std::size_t cost);
    // With the lock held: puts a lane with waiting work where the threads that come free look for it.
    void queue(const std::shared_ptr<Lane>& lane);
    // With the lock held, as a thread that holds `held` descriptors comes free: the next work it runs, with its
    // lane and what it holds for it; empty when none may.
    std::function<void()> next_waiting(std::shared_ptr<Lane>& lane, std::size_t& held);
    std::function<void()> take(const std::shared_ptr<Lane>& lane);
    // With the lock held, as `self` goes idle: an idle thread beyond the pool's size that must end, if any.
    std::unique_ptr<Worker> retire();
    // The watchdog: starts a further thread for each lane with nothing running that has waited out its grace.
    void watch();

    unsigned max_threads_;
    unsigned lane_share_;
    unsigned extra_threads_;
    descriptors::Budget* budget_;
    std::vector<std::shared_ptr<Lane>> active_lanes_;  // lanes with work running or waiting, in no order
    mutable std::mutex mutex_;
    std::vector<Worker*> idle_;  // a stack: the back went idle last
    std::shared_ptr<Lane> own_lane_ = std::make_shared<Lane>();
    std::deque<std::shared_ptr<Lane>> turns_;    // lanes with waiting work and some running, the next first
    std::deque<std::shared_ptr<Lane>> starved_;  // lanes with waiting work below their share, the next first
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t busy_ = 0;  // threads running work
    std::uint64_t last_ticket_ = 0;
    bool stopping_ = false;
    std::atomic<bool> shutting_down_{false};  // set under the lock, read without it by work as it starts
    std::atomic<Worker*> spinner_{nullptr};  // the idle thread that may look for work before it sleeps
    std::condition_variable watch_;  // wakes the watchdog when a lane starts to wait with nothing running
    std::thread watchdog_;           // started once a lane first waits so, when there are further threads
};

}  // namespace tarnwick::mcp
