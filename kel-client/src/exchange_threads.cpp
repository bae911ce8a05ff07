/*
 * Tracks the threads running token exchanges in a list under one mutex. Each thread's lambda sets
 * its entry's ended flag and notifies. start joins the ended threads before adding another, and
 * joined_by waits for every flag and then joins whatever has ended. Ended entries are spliced out
 * under the lock and joined after it is released.
 */
#include "kel-client/src/exchange_threads.hpp"

#include <algorithm>
#include <utility>

namespace kel_client {

ExchangeThreads& ExchangeThreads::instance() {
    static ExchangeThreads* threads = new ExchangeThreads();
    return *threads;
}

void ExchangeThreads::start(std::function<void()> work) {
    std::list<Exchange> ended;
    {
        std::lock_guard lock(mutex_);
        ended = take_ended();
    }
    join(ended);
    std::lock_guard lock(mutex_);
    // The entry is added before its thread starts so that the lambda can capture a reference to
    // it.
    Exchange& exchange = exchanges_.emplace_back();
    try {
        exchange.thread = std::thread([this, &exchange, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what it holds goes while the process still waits for it
            {
                std::lock_guard done(mutex_);
                exchange.ended = true;
            }
            changed_.notify_all();
        });
    } catch (...) {
        // Without removing the empty entry, joined_by would wait on an exchange whose ended flag
        // is never set.
        exchanges_.pop_back();
        throw;
    }
}

bool ExchangeThreads::joined_by(std::chrono::steady_clock::time_point deadline) {
    std::list<Exchange> ended;
    bool all = false;
    {
        std::unique_lock lock(mutex_);
        all = changed_.wait_until(lock, deadline,
                                  [this] { return std::ranges::all_of(exchanges_, &Exchange::ended); });
        ended = take_ended();
    }
    join(ended);
    return all;
}

std::list<ExchangeThreads::Exchange> ExchangeThreads::take_ended() {
    std::list<Exchange> ended;
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
        const auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), exchanges_, it);
        it = next;
    }
    return ended;
}

void ExchangeThreads::join(std::list<Exchange>& ended) {
    for (Exchange& exchange : ended) exchange.thread.join();
}

}  // namespace kel_client
