// Stopping a call from another thread: the transfers of the thread that runs it end at their next wait,
// and no new one starts.
#pragma once

#include <atomic>
#include <mutex>

namespace tarnwick::net {

class Cancellation {
public:
    // Safe from any thread, once or many times.
    void cancel() noexcept;
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    friend class CancellationScope;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    int wake_fd_ = -1;  // the running thread's wake-up, while a scope holds it
};

// The calling thread runs `cancellation`'s call for the life of the scope; the one before comes back afterwards.
class CancellationScope {
public:
    explicit CancellationScope(Cancellation& cancellation) noexcept;
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    Cancellation& cancellation_;
    Cancellation* outer_;
};

namespace detail {

// The calling thread's cancellation, or null.
const Cancellation* current_cancellation() noexcept;
// A descriptor that turns readable once the calling thread's cancellation fires (-1 when there is none);
// waits poll it beside their own.
int cancel_wake_fd() noexcept;

}  // namespace detail

}  // namespace tarnwick::net
