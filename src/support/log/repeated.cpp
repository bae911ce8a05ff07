/*
 * Tracks runs of a repeated warning. Each Repeated adds itself to a process-wide registry when
 * built and removes itself when destroyed. warn() records an occurrence in its WarningRun and logs
 * only when that occurrence opens a run. end_quiet_runs() ticks every registered Repeated, and
 * each one logs the count and span that its WarningRun says are due.
 */
#include "support/log/repeated.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Repeated*> all;
};

Registry& registry() {
    // Never destroyed: a warning made static may outlive the other statics.
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace

bool WarningRun::occur(RunClock::time_point now) {
    last_ = now;
    if (open_) {
        ++more_;
        return false;
    }
    open_ = true;
    said_at_ = now;
    return true;
}

std::optional<WarningRun::Said> WarningRun::due(RunClock::time_point now, bool ending) {
    if (!open_) return std::nullopt;
    // Opened at 0 s with more at 0.5 and 0.8, a tick at 2.0 finds 1.2 s quiet, so it gives {2, 800
    // ms} and closes the run.
    const bool over = ending || now - last_ >= quiet;
    if (!over && now - said_at_ < every) return std::nullopt;
    const Said said{more_, std::chrono::duration_cast<std::chrono::milliseconds>(last_ - said_at_)};
    more_ = 0;
    said_at_ = last_;
    open_ = !over;
    // A run with nothing after its first line adds nothing.
    if (said.more == 0) return std::nullopt;
    return said;
}

Repeated::Repeated(std::string_view target, std::string_view message) : target_(target), message_(message) {
    std::lock_guard lock(registry().mutex);
    registry().all.push_back(this);
}

Repeated::~Repeated() {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().all, this);
}

void Repeated::warn(std::initializer_list<Field> fields, RunClock::time_point now) {
    bool opens = false;
    {
        std::lock_guard lock(mutex_);
        opens = run_.occur(now);
    }
    // Logs outside mutex_, so other threads can record occurrences meanwhile.
    if (opens) log::warn(target_, message_, fields);
}

void Repeated::tick(RunClock::time_point now, bool ending) {
    std::optional<WarningRun::Said> said;
    {
        std::lock_guard lock(mutex_);
        said = run_.due(now, ending);
    }
    if (said)
        log::warn(target_, message_,
                  {{"more", std::to_string(said->more)}, {"seconds", fmt::format("{:.1f}", said->over.count() / 1000.0)}});
}

void end_quiet_runs(bool ending) {
    const auto now = RunClock::now();
    std::lock_guard lock(registry().mutex);
    // The registry lock also keeps the destructor from removing an entry during the loop.
    for (Repeated* repeated : registry().all) repeated->tick(now, ending);
}

}  // namespace tarnwick::log
