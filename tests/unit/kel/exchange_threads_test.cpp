// The threads of token exchanges: the wait at the end of the process is over only once each thread is gone, its
// thread-local state destroyed, and it is bounded, leaving a thread whose work still runs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kel-client/src/exchange_threads.hpp"
#include "kel-client/src/refresh.hpp"

namespace {

// The refreshes that the tests of this program start end with their threads before it does, as in a server's end.
class FinishRefreshes : public testing::Environment {
public:
    void TearDown() override { EXPECT_TRUE(kel_client::finish_refreshes()); }
};
[[maybe_unused]] testing::Environment* const finish_refreshes = testing::AddGlobalTestEnvironment(new FinishRefreshes);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Thread-local state that takes a while to go as its thread ends, as OpenSSL's may.
struct SlowToGo {
    std::atomic<bool>* gone = nullptr;
    ~SlowToGo() {
        std::this_thread::sleep_for(100ms);
        if (gone != nullptr) gone->store(true);
    }
};
thread_local SlowToGo slow_to_go;

TEST(ExchangeThreads, AreGoneWithTheirThreadLocalStateOnceJoined) {
    kel_client::ExchangeThreads threads;
    std::array<std::atomic<bool>, 3> gone{};
    for (auto& flag : gone) threads.start([&flag] { slow_to_go.gone = &flag; });
    ASSERT_TRUE(threads.joined_by(Clock::now() + 1min));
    for (const auto& flag : gone) EXPECT_TRUE(flag.load());
}

TEST(ExchangeThreads, WorkStillRunningAtTheDeadlineIsLeftAndJoinedOnceItEnds) {
    kel_client::ExchangeThreads threads;
    std::promise<void> release;
    std::atomic<bool> gone{false};
    threads.start([&gone, released = release.get_future().share()] {
        slow_to_go.gone = &gone;
        released.wait();
    });
    threads.start([] {});
    EXPECT_FALSE(threads.joined_by(Clock::now() + 20ms));
    EXPECT_FALSE(gone.load());
    release.set_value();
    ASSERT_TRUE(threads.joined_by(Clock::now() + 1min));
    EXPECT_TRUE(gone.load());
}

}  // namespace
