#include "mcp/warm_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "support/platform/platform.hpp"

namespace tarnwick::mcp {

WarmPool::WarmPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}

WarmPool::~WarmPool() { join(); }

void WarmPool::post(const std::shared_ptr<Lane>& lane, std::function<void()> work) {
    std::unique_lock lock(mutex_);
    try {
        if (start(lock, work)) return;
    } catch (const std::system_error&) {
        // Out of threads: the ones we have take the work later; with none, the caller must hear of it.
        if (threads_.empty()) throw;
    }
    lane->waiting_.push_back(std::move(work));
    if (!lane->in_turns_) {
        lane->in_turns_ = true;
        turns_.push_back(lane);
    }
}

std::function<void()> WarmPool::next_waiting() {
    std::shared_ptr<Lane> lane = std::move(turns_.front());
    turns_.pop_front();
    std::function<void()> work = std::move(lane->waiting_.front());
    lane->waiting_.pop_front();
    if (lane->waiting_.empty()) lane->in_turns_ = false;
    else turns_.push_back(std::move(lane));
    return work;
}

bool WarmPool::try_post(std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    try {
        return start(lock, work);
    } catch (const std::system_error&) {
        return false;
    }
}

bool WarmPool::can_start() const {
    std::lock_guard lock(mutex_);
    return !idle_.empty() || (threads_.size() < max_threads_ && !stopping_);
}

// Throws std::system_error, with `work` given back, when no thread can be started.
bool WarmPool::start(std::unique_lock<std::mutex>& lock, std::function<void()>& work) {
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->work = std::move(work);
        lock.unlock();
        hand(*worker);
        return true;
    }
    if (threads_.size() >= max_threads_ || stopping_) return false;
    Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.work = std::move(work);
    try {
        threads_.emplace_back([this, &worker] { run(worker); });
        return true;
    } catch (const std::system_error&) {
        work = std::move(worker.work);
        workers_.pop_back();
        throw;
    }
}

void WarmPool::run(Worker& self) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        work = std::move(self.work);
        self.work = nullptr;
    }
    for (;;) {
        work();
        work = nullptr;  // what the work captured goes now, not when the next piece arrives
        std::unique_lock lock(mutex_);
        if (!turns_.empty()) {
            work = next_waiting();
            continue;
        }
        if (stopping_) return;
        idle_.push_back(&self);
        self.ready.store(looking, std::memory_order_relaxed);
        spinner_.store(&self, std::memory_order_relaxed);
        lock.unlock();
        wait_for_work(self);
        // Whoever took this worker off idle_ set work or stop before `ready`, and nobody else touches them now.
        if (self.stop || !self.work) return;
        work = std::move(self.work);
        self.work = nullptr;
    }
}

void WarmPool::wait_for_work(Worker& self) {
    // The thread that went idle last is the next to get work: it looks for it a little while before it sleeps,
    // which saves the wake-up when calls follow each other closely. Any other idle thread sleeps at once.
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned i = 0; self.ready.load(std::memory_order_acquire) == looking &&
                         spinner_.load(std::memory_order_relaxed) == &self; ++i) {
        platform::spin_pause();
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    std::uint32_t expected = looking;
    if (!self.ready.compare_exchange_strong(expected, asleep, std::memory_order_acq_rel)) return;
    while (self.ready.load(std::memory_order_acquire) == asleep) platform::wait_while(self.ready, asleep);
}

void WarmPool::hand(Worker& worker) {
    if (worker.ready.exchange(handed, std::memory_order_acq_rel) == asleep) platform::wake_one(worker.ready);
}

void WarmPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (Worker* worker : idle_) {
            worker->stop = true;
            hand(*worker);
        }
        idle_.clear();
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

std::size_t WarmPool::threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t WarmPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace tarnwick::mcp

