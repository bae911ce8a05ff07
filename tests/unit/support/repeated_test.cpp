// A warning a peer can repeat at will: said as a run opens, then one line with how many more once the run has ended
// (a quiet second) or a minute has passed since its last line.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/log/repeated.hpp"

namespace tarnwick::log {
namespace {

using std::chrono::milliseconds;

struct Step {
    int at_ms;
    bool occurs;             // false: a tick
    bool said;               // an occurrence said at once
    std::optional<std::size_t> more;  // a tick's line: how many more since the line before
    int over_ms = 0;         // and the time they spanned
};

TEST(RepeatedWarning, ARunIsSaidAtItsFirstThenWithHowManyMoreWhenItEndsOrEveryMinute) {
    const std::vector<std::vector<Step>> cases = {
        // One alone: said, and nothing more to say when it ends.
        {{0, true, true, {}}, {1500, false, false, {}}},
        // A flood of them: the first said, the rest counted until a quiet second, then a new run.
        {{0, true, true, {}}, {10, true, false, {}}, {900, true, false, {}}, {1000, false, false, {}},
         {1899, false, false, {}}, {1900, false, false, 2, 900}, {2000, true, true, {}}, {3500, false, false, {}}},
        // A run that lasts: a line every minute with how many since the one before.
        {{0, true, true, {}}, {30000, true, false, {}}, {59500, true, false, {}}, {60000, false, false, 2, 59500},
         {60500, true, false, {}}, {61000, false, false, {}}, {61500, false, false, 1, 1000}},
    };
    for (const auto& steps : cases) {
        WarningRun run;
        const auto start = RunClock::now();
        for (const auto& step : steps) {
            const auto now = start + milliseconds(step.at_ms);
            if (step.occurs) {
                EXPECT_EQ(run.occur(now), step.said) << step.at_ms;
                continue;
            }
            const auto said = run.due(now);
            ASSERT_EQ(said.has_value(), step.more.has_value()) << step.at_ms;
            if (said) {
                EXPECT_EQ(said->more, *step.more) << step.at_ms;
                EXPECT_EQ(said->over, milliseconds(step.over_ms)) << step.at_ms;
            }
        }
    }
}

TEST(RepeatedWarning, TheEndOfServingSaysWhatARunStillHolds) {
    WarningRun run;
    const auto start = RunClock::now();
    run.occur(start);
    run.occur(start + milliseconds(5));
    EXPECT_FALSE(run.due(start + milliseconds(10)));
    const auto said = run.due(start + milliseconds(10), true);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->more, 1u);
    EXPECT_TRUE(run.occur(start + milliseconds(20)));  // the next one opens a run of its own
}

}  // namespace
}  // namespace tarnwick::log
