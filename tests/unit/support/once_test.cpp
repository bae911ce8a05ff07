#include "support/log/once.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::log {
namespace {

// Each cause is told once; a kind remembers a bounded number of them, so a peer that names a new one on every
// answer grows neither the set nor the log, and other kinds are told as before.
TEST(Once, EachCauseOnceAndEachKindBounded) {
    EXPECT_TRUE(first_time("plain"));
    EXPECT_FALSE(first_time("plain"));
    for (std::size_t i = 0; i < max_causes_per_kind; ++i) EXPECT_TRUE(first_time("keyed", std::to_string(i)));
    EXPECT_FALSE(first_time("keyed", "0"));
    EXPECT_FALSE(first_time("keyed", "one more"));
    EXPECT_TRUE(first_time("another kind", "one more"));
}

}  // namespace
}  // namespace tarnwick::log
