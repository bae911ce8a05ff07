#include "support/log/once.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace tarnwick::log {

bool first_time(std::string_view kind, std::string_view key) {
    struct Warned {
        std::mutex mutex;
        std::set<std::pair<std::string, std::string>, std::less<>> causes;
    };
    // Never destroyed: a pool thread may still warn while static objects are destroyed.
    static Warned* warned = new Warned();
    std::lock_guard lock(warned->mutex);
    return warned->causes.emplace(std::string(kind), std::string(key)).second;
}

}  // namespace tarnwick::log
