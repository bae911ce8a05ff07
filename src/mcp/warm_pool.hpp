// The blocking pool of tool calls: the thread that went idle last takes the next piece of work, so calls
// made one after another stay on one warm thread (its caches, its HTTP handle and connection). Threads
// are started only when no idle one is left, up to a cap; beyond it work waits in its lane, in arrival order,
// and lanes with waiting work take the threads that come free in turn, so that one session's backlog holds
// another's call up by about one call. The thread that went idle last looks for work a little while before
// it sleeps; the others sleep at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::mcp {

class WarmPool {
public:
    // One session's place in the pool's turns. Its fields belong to the pool's lock.
    class Lane {
        friend class WarmPool;
        std::deque<std::function<void()>> waiting_;
        bool in_turns_ = false;
    };

    explicit WarmPool(unsigned max_threads);
    ~WarmPool();
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    std::shared_ptr<Lane> lane() const { return std::make_shared<Lane>(); }
    // Work that waits does so in `lane`; without one, in the pool's own.
    void post(const std::shared_ptr<Lane>& lane, std::function<void()> work);
    void post(std::function<void()> work) { post(own_lane_, std::move(work)); }
    // Posts `work` only when a thread can start it at once (an idle one, or a new one under the cap); false,
    // with `work` left as it was, when it would have to wait.
    bool try_post(std::function<void()>& work);
    // Whether try_post would take work now.
    bool can_start() const;
    // Runs everything posted so far to its end, then stops the threads.
    void join();
    // Threads started so far, and how many of them wait for work.
    std::size_t threads() const;
    std::size_t idle() const;

private:
    // Values of Worker::ready.
    static constexpr std::uint32_t looking = 0, handed = 1, asleep = 2;
    // About one round trip of a client that sends its next request as soon as the answer is in: long enough
    // to catch that request, short enough to cost little when none comes.
    static constexpr auto spin_time = std::chrono::microseconds(200);
    struct Worker {
        // looking: idle, not asleep yet; handed: work or stop is set; asleep: sleeps on the word, must be woken
        std::atomic<std::uint32_t> ready{looking};
        std::function<void()> work;
        bool stop = false;
    };
    static void hand(Worker& worker);  // after work or stop was set under the lock
    void wait_for_work(Worker& self);
    void run(Worker& self);
    // With the lock held: hands `work` to an idle thread or a new one; false when neither is there.
    bool start(std::unique_lock<std::mutex>& lock, std::function<void()>& work);
    // With the lock held and turns_ not empty: the next lane's oldest work; the lane goes to the back of the turns.
    std::function<void()> next_waiting();

    unsigned max_threads_;
    mutable std::mutex mutex_;
    std::vector<Worker*> idle_;  // a stack: the back went idle last
    std::shared_ptr<Lane> own_lane_ = std::make_shared<Lane>();
    std::deque<std::shared_ptr<Lane>> turns_;  // lanes with waiting work, the next to get a thread first
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    std::atomic<Worker*> spinner_{nullptr};  // the idle thread that may look for work before it sleeps
};

}  // namespace tarnwick::mcp
