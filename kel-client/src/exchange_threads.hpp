// The threads of token exchanges, which may outlive their call. The process ends only once each is gone, not once
// its work is done: OpenSSL's exit handler frees the per-thread state that a thread still ending frees again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kel_client {

class ExchangeThreads {
public:
    // The process's own, never destroyed: a thread may still run when static objects are destroyed.
    static ExchangeThreads& instance();

    ExchangeThreads() = default;
    ExchangeThreads(const ExchangeThreads&) = delete;
    ExchangeThreads& operator=(const ExchangeThreads&) = delete;

    // Runs `work`, which throws nothing, on a thread of its own, after joining the threads whose work has ended;
    // throws std::system_error when no thread can be made.
    void start(std::function<void()> work);
    // Waits until the work of every thread has ended, by `deadline` at most, and joins the threads whose work has;
    // true when that was all of them. One destroyed must have been left with all of them joined.
    bool joined_by(std::chrono::steady_clock::time_point deadline);

private:
    struct Exchange {
        std::thread thread;
        bool ended = false;  // its work is done; the thread may still be ending
    };
    // With mutex_ held: the exchanges whose work has ended, taken out for their threads to be joined.
    std::list<Exchange> take_ended();
    static void join(std::list<Exchange>& ended);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Exchange> exchanges_;  // a thread's own entry stays where it is while the thread runs
};

}  // namespace kel_client
