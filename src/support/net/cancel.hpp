// Stopping a call from another thread: the transfers of the thread that runs it end at their next wait,
// and no new one starts.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

namespace tarnwick::net {

class Cancellation {
public:
    // Safe from any thread, once or many times.
    void cancel() noexcept;
    bool cancelled() const noexcept { return stop_.stop_requested(); }
    // Ends a condition_variable_any wait of the call's thread when the call is cancelled.
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }
    // When it was made, which is when its call was received.
    std::chrono::steady_clock::time_point received() const noexcept { return received_; }

private:
    friend class CancellationScope;
    std::stop_source stop_;
    const std::chrono::steady_clock::time_point received_ = std::chrono::steady_clock::now();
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

// The calling thread runs work that no call's cancellation reaches, for the life of the scope.
class UncancelledScope {
public:
    UncancelledScope() noexcept;
    ~UncancelledScope();
    UncancelledScope(const UncancelledScope&) = delete;
    UncancelledScope& operator=(const UncancelledScope&) = delete;

private:
    Cancellation* outer_;
};

namespace detail {

// The calling thread's cancellation, or null.
const Cancellation* current_cancellation() noexcept;
// Whether the calling thread runs a call that has been cancelled.
bool current_call_cancelled() noexcept;
// Throws tarnwick::Error ("the call was cancelled") once the calling thread's call has been cancelled.
void stop_if_cancelled();
// The calling thread's call's stop token; one that never stops outside a call.
std::stop_token current_stop_token() noexcept;
// A descriptor that turns readable once the calling thread's cancellation fires (-1 when there is none);
// waits poll it beside their own.
int cancel_wake_fd() noexcept;

}  // namespace detail

}  // namespace tarnwick::net
