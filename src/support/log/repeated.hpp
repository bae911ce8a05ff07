// Warnings that a peer can repeat at will (a refused connection, a refused Host) are said once per run of them: the
// first at once, then one line with how many more came, once a second has passed without one, and every minute
// while the run lasts. Whoever serves such peers calls end_quiet_runs() every second.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/log/log.hpp"

namespace tarnwick::log {

using RunClock = std::chrono::steady_clock;

// When a run's lines are due; no logging of its own.
class WarningRun {
public:
    static constexpr std::chrono::seconds quiet{1};
    static constexpr std::chrono::seconds every{60};
    struct Said {
        std::size_t more;  // since the line before
        std::chrono::milliseconds over;  // from the line before to the last of them
    };
    // One more: true when it opens a run, and is said at once.
    bool occur(RunClock::time_point now);
    // The line due at `now`, if any: a quiet second ended the run, or a minute passed since its last line. `ending`
    // ends the run whatever.
    std::optional<Said> due(RunClock::time_point now, bool ending = false);

private:
    bool open_ = false;
    std::size_t more_ = 0;
    RunClock::time_point said_at_{}, last_{};
};

class Repeated {
public:
    // Counted among those end_quiet_runs() looks at while it lives.
    Repeated(std::string_view target, std::string_view message);
    ~Repeated();
    Repeated(const Repeated&) = delete;
    Repeated& operator=(const Repeated&) = delete;

    // One occurrence; its fields are said when it opens a run.
    void warn(std::initializer_list<Field> fields = {}, RunClock::time_point now = RunClock::now());
    void tick(RunClock::time_point now, bool ending);

private:
    const std::string target_;
    const std::string message_;
    std::mutex mutex_;
    WarningRun run_;
};

// Says what each run that has ended (or has gone a minute unsaid) adds; `ending`: every run, as the process ends.
void end_quiet_runs(bool ending = false);

}  // namespace tarnwick::log
