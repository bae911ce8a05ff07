#include "mcp/warm_pool.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "support/core/texts/mcp.hpp"
#include "support/log/log.hpp"
#include "support/platform/platform.hpp"

namespace tarnwick::mcp {

WarmPool::WarmPool(unsigned threads, unsigned lane_share, unsigned extra_threads, descriptors::Budget* budget)
    : max_threads_(std::max(1u, threads)),
      lane_share_(std::clamp(lane_share, 1u, max_threads_)),
      extra_threads_(extra_threads),
      budget_(budget) {}

WarmPool::~WarmPool() { join(); }

void WarmPool::log_size() const {
    log::debug(texts::pool_log_target, texts::pool_size,
               {{"threads", std::to_string(max_threads_)},
                {"session_share", std::to_string(lane_share_)},
                {"further_threads", std::to_string(extra_threads_)}});
}

bool WarmPool::take_descriptors(std::size_t n) { return budget_ == nullptr || budget_->try_take(n); }

void WarmPool::give_descriptors(std::size_t n) noexcept {
    if (budget_ != nullptr) budget_->give(n);
}

bool WarmPool::pass_descriptors(std::size_t& held, std::size_t cost) {
    if (cost > held && !take_descriptors(cost - held)) return false;
    if (cost < held) give_descriptors(held - cost);
    held = cost;
    return true;
}

unsigned WarmPool::fair_share() const {
    const std::size_t lanes = std::max<std::size_t>(1, active_lanes_.size());
    return std::max(1u, std::min(lane_share_, static_cast<unsigned>(max_threads_ / lanes)));
}

bool WarmPool::below_share(const Lane& lane) const { return lane.running_ < fair_share(); }

bool WarmPool::may_start(const Lane& lane) const {
    if (lane.running_ >= lane_share_) return false;
    if (busy_ < max_threads_) return true;
    // A further thread that is idle already costs no more than any other; a new one waits out the grace.
    return below_share(lane) && !idle_.empty() && busy_ < max_threads_ + extra_threads_;
}

void WarmPool::note(const std::shared_ptr<Lane>& lane) {
    const bool active = lane->running_ > 0 || !lane->waiting_.empty();
    if (active == lane->active_) return;
    lane->active_ = active;
    if (active) {
        lane->active_at_ = active_lanes_.size();
        active_lanes_.push_back(lane);
        return;
    }
    const std::size_t at = lane->active_at_;
    if (at + 1 != active_lanes_.size()) {
        active_lanes_[at] = std::move(active_lanes_.back());
        active_lanes_[at]->active_at_ = at;
    }
    active_lanes_.pop_back();
    // The pool is shared among fewer lanes now: one waiting in the turns may be below its larger share.
    for (auto it = turns_.begin(); it != turns_.end();) {
        const std::shared_ptr<Lane> next = *it;
        if (!below_share(*next) || next->waiting_.empty()) {
            ++it;
            continue;
        }
        it = turns_.erase(it);
        next->in_turns_ = false;
        queue(next);
    }
}

std::uint64_t WarmPool::post(const std::shared_ptr<Lane>& lane, std::function<void()> work, std::size_t cost) {
    std::unique_lock lock(mutex_);
    if (shutting_down_.load()) {
        lock.unlock();
        run_work(work);
        return 0;
    }
    if (may_start(*lane)) {
        try {
            if (start(lock, lane, work, cost)) return 0;
        } catch (const std::system_error&) {
            // Out of threads: the ones we have take the work later; with none, the caller must hear of it.
            if (workers_.empty()) throw;
        }
    }
    const std::uint64_t ticket = ++last_ticket_;
    lane->waiting_.push_back({std::move(work), ticket, cost});
    note(lane);
    queue(lane);
    return ticket;
}

void WarmPool::unqueue(const std::shared_ptr<Lane>& lane) {
    if (lane->in_turns_) {
        std::erase(turns_, lane);
        lane->in_turns_ = false;
    }
    if (lane->starved_) {
        std::erase(starved_, lane);
        lane->starved_ = false;
    }
}

std::function<void()> WarmPool::withdraw(const std::shared_ptr<Lane>& lane, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto& waiting = lane->waiting_;
    const auto it = std::find_if(waiting.begin(), waiting.end(), [ticket](const Lane::Waiting& w) { return w.ticket == ticket; });
    if (it == waiting.end()) return nullptr;
    std::function<void()> work = std::move(it->work);
    waiting.erase(it);
    // A lane with nothing left waiting leaves the lines, so its next work waits out a grace of its own.
    if (waiting.empty()) unqueue(lane);
    note(lane);
    return work;
}

void WarmPool::queue(const std::shared_ptr<Lane>& lane) {
    if (lane->waiting_.empty()) return;
    if (below_share(*lane)) {
        if (!lane->starved_) {
            lane->starved_ = true;
            lane->starved_since_ = std::chrono::steady_clock::now();
            starved_.push_back(lane);
            if (extra_threads_ > 0 && !stopping_) {
                if (starved_.size() == 1) watch_.notify_one();  // otherwise it waits for an earlier lane's grace
                if (!watchdog_.joinable()) {
                    try {
                        watchdog_ = std::thread([this] { watch(); });
                    } catch (const std::system_error&) {
                        // Without it the lane still comes first for the next thread of the pool.
                    }
                }
            }
        }
    } else if (lane->running_ < lane_share_ && !lane->in_turns_ && !lane->starved_) {
        lane->in_turns_ = true;
        turns_.push_back(lane);
    }
}

std::function<void()> WarmPool::take(const std::shared_ptr<Lane>& lane) {
    std::function<void()> work = std::move(lane->waiting_.front().work);
    lane->waiting_.pop_front();
    ++lane->running_;
    ++busy_;
    queue(lane);
    return work;
}

std::function<void()> WarmPool::next_waiting(std::shared_ptr<Lane>& lane, std::size_t& held) {
    // A lane below its share comes first: it waited only because every thread was taken.
    while (!starved_.empty()) {
        const std::shared_ptr<Lane> next = starved_.front();
        const bool first = below_share(*next) && !next->waiting_.empty();
        // Short of descriptors, it stays first in line for the work that gives them back.
        if (first && !pass_descriptors(held, next->waiting_.front().cost)) return nullptr;
        starved_.pop_front();
        next->starved_ = false;
        if (first) {
            lane = next;
            return take(next);
        }
        queue(next);  // it has started more meanwhile, or the pool is shared among more: it waits with the others
    }
    if (busy_ >= max_threads_) return nullptr;  // this thread is one of the further ones
    while (!turns_.empty()) {
        const std::shared_ptr<Lane> next = turns_.front();
        const bool next_turn = !next->waiting_.empty() && next->running_ < lane_share_;
        if (next_turn && !pass_descriptors(held, next->waiting_.front().cost)) return nullptr;
        turns_.pop_front();
        next->in_turns_ = false;
        if (next_turn) {
            lane = next;
            return take(next);  // which puts it at the back of the turns when more of it waits
        }
    }
    return nullptr;
}

bool WarmPool::try_post(std::function<void()>& work, std::size_t cost) {
    std::unique_lock lock(mutex_);
    if (!may_start(*own_lane_)) return false;
    try {
        return start(lock, own_lane_, work, cost);
    } catch (const std::system_error&) {
        return false;
    }
}

bool WarmPool::take_inline(std::size_t cost) {
    std::lock_guard lock(mutex_);
    // give_inline starts nothing that waits, so nothing may wait before this work.
    if (!own_lane_->waiting_.empty() || !may_start(*own_lane_)) return false;
    const bool idle = !idle_.empty();
    if (!idle && (workers_.size() >= max_threads_ + extra_threads_ || stopping_)) return false;
    // A new thread's descriptors are made sure of with the work's, and left for it.
    const std::size_t thread = idle ? 0 : descriptors::per_thread;
    if (!take_descriptors(cost + thread)) return false;
    if (thread > 0) give_descriptors(thread);
    return true;
}

void WarmPool::give_inline(std::size_t cost) noexcept { give_descriptors(cost); }

bool WarmPool::start(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Lane>& lane,
                     std::function<void()>& work, std::size_t cost) {
    if (!idle_.empty()) {
        if (!take_descriptors(cost)) return false;
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->work = std::move(work);
        worker->cost = cost;
        worker->lane = lane;
        ++lane->running_;
        ++busy_;
        note(lane);
        lock.unlock();
        hand(*worker);
        return true;
    }
    if (workers_.size() >= max_threads_ + extra_threads_ || stopping_) return false;
    const std::size_t needed = cost + descriptors::per_thread;
    if (!take_descriptors(needed)) return false;
    Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.work = std::move(work);
    worker.cost = cost;
    worker.lane = lane;
    try {
        worker.thread = std::thread([this, &worker] {
            run(worker);
            give_descriptors(descriptors::per_thread);
        });
    } catch (const std::system_error&) {
        work = std::move(worker.work);
        workers_.pop_back();
        give_descriptors(needed);
        throw;
    }
    ++lane->running_;
    ++busy_;
    note(lane);
    return true;
}

std::unique_ptr<WarmPool::Worker> WarmPool::retire() {
    if (idle_.size() <= max_threads_) return nullptr;
    Worker* coldest = idle_.front();
    idle_.erase(idle_.begin());
    coldest->stop = true;
    const auto it = std::find_if(workers_.begin(), workers_.end(), [coldest](const auto& w) { return w.get() == coldest; });
    std::unique_ptr<Worker> retired = std::move(*it);
    workers_.erase(it);
    return retired;
}

void WarmPool::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (starved_.empty() || busy_ >= max_threads_ + extra_threads_) {
            watch_.wait(lock);
            continue;
        }
        const std::shared_ptr<Lane> lane = starved_.front();
        if (!below_share(*lane) || lane->waiting_.empty()) {  // served or withdrawn meanwhile, or no longer below
            starved_.pop_front();
            lane->starved_ = false;
            queue(lane);
            continue;
        }
        const auto due = lane->starved_since_ + grace;
        if (std::chrono::steady_clock::now() < due) {
            watch_.wait_until(lock, due);
            continue;
        }
        starved_.pop_front();
        lane->starved_ = false;
        Lane::Waiting waiting = std::move(lane->waiting_.front());
        lane->waiting_.pop_front();
        bool started = false;
        try {
            started = start(lock, lane, waiting.work, waiting.cost);
        } catch (const std::system_error&) {
            // No thread to be had: the lane stays first in line for one of the pool's.
        }
        if (!lock.owns_lock()) lock.lock();
        if (started) {
            queue(lane);
            continue;
        }
        lane->waiting_.push_front(std::move(waiting));
        lane->starved_ = true;
        starved_.push_front(lane);
        // No thread or no descriptors now: a thread that comes free takes the lane first; look again a grace later.
        watch_.wait_for(lock, grace);
    }
}

void WarmPool::shut_down() {
    std::vector<std::function<void()>> withdrawn;
    {
        std::lock_guard lock(mutex_);
        if (shutting_down_.exchange(true)) return;
        for (const auto& lane : turns_) lane->in_turns_ = false;
        for (const auto& lane : starved_) lane->starved_ = false;
        turns_.clear();
        starved_.clear();
        // Lanes at their share wait in neither line; every lane with waiting work is among the active ones.
        const std::vector<std::shared_ptr<Lane>> lanes = active_lanes_;
        for (const auto& lane : lanes) {
            for (auto& waiting : lane->waiting_) withdrawn.push_back(std::move(waiting.work));
            lane->waiting_.clear();
            note(lane);
        }
    }
    for (auto& work : withdrawn) {
        run_work(work);
        work = nullptr;  // what it captured goes now
    }
}

void WarmPool::run_work(std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        // What a piece of work lets escape is its own failure: the thread, and every other call, goes on.
        log::warn(texts::pool_log_target, texts::work_failed, {{"error", log::quoted(e.what())}});
    } catch (...) {
        log::warn(texts::pool_log_target, texts::work_failed);
    }
}

void WarmPool::run(Worker& self) {
    std::function<void()> work;
    std::shared_ptr<Lane> lane;
    std::size_t held = 0;  // the descriptors of the work running
    {
        std::lock_guard lock(mutex_);
        work = std::move(self.work);
        self.work = nullptr;
        held = self.cost;
        lane = std::move(self.lane);
    }
    for (;;) {
        run_work(work);
        work = nullptr;  // what the work captured goes now, not when the next piece arrives
        std::unique_lock lock(mutex_);
        --lane->running_;
        --busy_;
        note(lane);
        queue(lane);
        lane = nullptr;
        // The next piece takes over this one's descriptors.
        if ((work = next_waiting(lane, held))) continue;
        give_descriptors(held);
        if (stopping_) return;
        idle_.push_back(&self);
        self.ready.store(looking, std::memory_order_relaxed);
        spinner_.store(&self, std::memory_order_relaxed);
        std::unique_ptr<Worker> retired = retire();
        lock.unlock();
        if (retired) {
            hand(*retired);
            retired->thread.join();
            retired.reset();
        }
        wait_for_work(self);
        // Whoever took this worker off idle_ set work or stop before `ready`, and nobody else touches them now.
        if (self.stop || !self.work) return;
        work = std::move(self.work);
        self.work = nullptr;
        held = self.cost;
        lane = std::move(self.lane);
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
        watch_.notify_one();
        if (watchdog_.joinable()) threads.push_back(std::move(watchdog_));
        for (Worker* worker : idle_) {
            worker->stop = true;
            hand(*worker);
        }
        idle_.clear();
        for (auto& worker : workers_)
            if (worker->thread.joinable()) threads.push_back(std::move(worker->thread));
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
