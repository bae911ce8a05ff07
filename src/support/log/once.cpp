#include "support/log/once.hpp"

#include <map>
#include <mutex>
#include <set>

namespace tarnwick::log {

bool first_time(std::string_view kind, std::string_view key) {
    struct Warned {
        std::mutex mutex;
        std::map<std::string, std::set<std::string, std::less<>>, std::less<>> causes;
    };
    // Never destroyed: a pool thread may still warn while static objects are destroyed.
    static Warned* warned = new Warned();
    std::lock_guard lock(warned->mutex);
    auto of_kind = warned->causes.find(kind);
    if (of_kind == warned->causes.end()) of_kind = warned->causes.try_emplace(std::string(kind)).first;
    auto& keys = of_kind->second;
    if (keys.size() >= max_causes_per_kind || keys.contains(key)) return false;
    keys.emplace(key);
    return true;
}

}  // namespace tarnwick::log
