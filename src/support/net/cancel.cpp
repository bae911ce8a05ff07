#include "support/net/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/core/error.hpp"
#include "support/core/texts/http_client.hpp"

namespace tarnwick::net {
namespace {

// One wake-up per thread, made on its first call, so that a call costs no descriptor of its own.
struct WakeFd {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~WakeFd() {
        if (fd >= 0) ::close(fd);
    }
};

int thread_wake_fd() noexcept {
    thread_local WakeFd wake;
    return wake.fd;
}

thread_local Cancellation* current = nullptr;

}  // namespace

void Cancellation::cancel() noexcept {
    stop_.request_stop();
    std::lock_guard lock(mutex_);
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter is already readable, which is all the waiter needs.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

CancellationScope::CancellationScope(Cancellation& cancellation) noexcept
    : cancellation_(cancellation), outer_(current) {
    current = &cancellation;
    const int fd = thread_wake_fd();
    std::lock_guard lock(cancellation.mutex_);
    cancellation.wake_fd_ = fd;
}

CancellationScope::~CancellationScope() {
    {
        std::lock_guard lock(cancellation_.mutex_);
        cancellation_.wake_fd_ = -1;
    }
    current = outer_;
    // A wake-up written for this call must not wake the next call on this thread.
    if (cancellation_.cancelled()) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(thread_wake_fd(), &count, sizeof count);
    }
}

// Without a current cancellation no wait polls the thread's wake-up, which the outer call's cancellation may fill.
UncancelledScope::UncancelledScope() noexcept : outer_(current) { current = nullptr; }

UncancelledScope::~UncancelledScope() { current = outer_; }

namespace detail {

const Cancellation* current_cancellation() noexcept { return current; }

bool current_call_cancelled() noexcept { return current != nullptr && current->cancelled(); }

void stop_if_cancelled() {
    if (current_call_cancelled()) throw Error(std::string(texts::http_client::cancelled));
}

std::stop_token current_stop_token() noexcept { return current != nullptr ? current->stop_token() : std::stop_token(); }

int cancel_wake_fd() noexcept { return current != nullptr ? thread_wake_fd() : -1; }

}  // namespace detail

}  // namespace tarnwick::net
