#include "support/core/descriptors.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tarnwick::descriptors {

namespace {

// Descriptors set aside for the calls when the limit leaves less: one call may always run.
constexpr std::size_t one_call = per_call + per_thread;

// The descriptors for calls: what the limit leaves beside `used`, and never less than `least`.
std::size_t calls_beside(std::optional<std::size_t> limit, std::size_t used, std::size_t least) {
    if (!limit) return Budget::unlimited;
    return *limit > used + least ? *limit - used : least;
}

std::string count_text(std::size_t count) {
    return count == Budget::unlimited ? std::string("unlimited") : std::to_string(count);
}

}  // namespace

std::size_t idle_handle_sets_kept() { return std::max<std::size_t>(64, 8 * std::thread::hardware_concurrency()); }

Plan plan_http(std::optional<std::size_t> limit, unsigned io_threads, std::size_t waiting) {
    Plan plan;
    plan.limit = limit;
    plan.admitting = waiting;
    plan.floor = http_floor;
    const std::size_t wanted_loops = std::max(1u, io_threads);
    if (!limit) {
        plan.event_loops = wanted_loops;
        plan.connections = 1024;
        plan.calls = Budget::unlimited;
        return plan;
    }
    // A loop for every 64 descriptors at most, so that a small limit is not spent on loops.
    plan.event_loops = std::clamp<std::size_t>(*limit / 64, 1, wanted_loops);
    plan.connections = std::clamp<std::size_t>(*limit / 2, 16, 1024);
    // What the connections and those that wait may hold at most: the limit, less what the process holds itself and
    // what one call holds at once. Where they would take more, they shrink to it, those that wait to a fifth.
    const std::size_t beside = http_own + plan.event_loops * per_event_loop + call_at_most;
    const std::size_t share = *limit > beside ? *limit - beside : 0;
    if (plan.connections + plan.admitting > share) {
        const std::size_t connections = std::min(plan.connections, share - std::min(waiting, share / 5));
        plan.connections = std::max(least_connections, connections);
        plan.admitting = std::min(waiting, share > plan.connections ? share - plan.connections : 0);
    }
    // The listening socket, and the connection that the accept loop is judging.
    const std::size_t fixed = process_reserve + plan.event_loops * per_event_loop + 2;
    plan.calls = calls_beside(limit, fixed + plan.connections + plan.admitting, one_call);
    return plan;
}

Plan plan_stdio(std::optional<std::size_t> limit) {
    Plan plan;
    plan.limit = limit;
    plan.event_loops = 0;
    plan.floor = stdio_floor;
    // The watcher's wake-up beside the process's own; the reading takes a thread of the pool beside the call's.
    plan.calls = calls_beside(limit, process_reserve + 1, one_call + per_thread + per_reader);
    return plan;
}

std::size_t calls_at_once(const Plan& plan) {
    return plan.calls == Budget::unlimited ? Budget::unlimited : plan.calls / one_call;
}

std::string calls_text(const Plan& plan) { return count_text(plan.calls); }

std::string at_once_text(const Plan& plan) { return count_text(calls_at_once(plan)); }

bool Budget::try_take_kept(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (total_ - taken_ < n) return false;
    taken_ += n;
    return true;
}

bool Budget::try_take(std::size_t n) {
    Reclaimer reclaimer;
    std::size_t short_by = 0;
    {
        std::lock_guard lock(mutex_);
        if (total_ - taken_ >= n) {
            taken_ += n;
            return true;
        }
        short_by = n - (total_ - taken_);
        reclaimer = reclaimer_;
    }
    if (!reclaimer) return false;
    reclaimer(short_by);
    return try_take_kept(n);
}

void Budget::give(std::size_t n) noexcept {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(n, taken_);
}

void Budget::reset(std::size_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

std::size_t Budget::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t Budget::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Budget::set_reclaimer(Reclaimer reclaimer) {
    std::lock_guard lock(mutex_);
    reclaimer_ = std::move(reclaimer);
}

Budget& calls() {
    // Never destroyed: pool threads and handle sets may give descriptors back while static objects are destroyed.
    static Budget* instance = new Budget();
    return *instance;
}

}  // namespace tarnwick::descriptors
