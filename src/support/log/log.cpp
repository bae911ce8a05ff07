/*
 * Writes structured log events to standard error through spdlog, with one logger per target.
 * setup() reads NO_COLOR and SPDLOG_LEVEL into the shared State under its mutex, makes a fresh
 * sink, drops cached loggers and then sets installed; until then emit() drops every event. emit()
 * skips debug and trace events without any lookup when no target enables them. Otherwise it
 * fetches the target's logger from logger_for(), which builds it on first use with the most
 * specific configured level and a UTC pattern, then appends fields as name=value and flushes the
 * line. With colour on, ANSI escapes wrap the timestamp, level, target and field names.
 */
#include "support/log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/core/texts/log_filter.hpp"
#include "support/core/texts/start_warnings.hpp"
#include "support/core/utf8.hpp"

namespace tarnwick::log {
namespace {

// Level column as the line shows it, padded to five, with its colour.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // The colour choice is fixed per formatter, at the moment logger_for() builds it.
    explicit LevelFlag(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name, colour;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE", colour = "\x1b[35m"; break;
            case spdlog::level::debug: name = "DEBUG", colour = "\x1b[34m"; break;
            // Padded to five characters, like WARN below, so the columns after the level line up.
            case spdlog::level::info: name = " INFO", colour = "\x1b[32m"; break;
            case spdlog::level::warn: name = " WARN", colour = "\x1b[33m"; break;
            // Covers err and critical alike, so both print as ERROR.
            default: name = "ERROR", colour = "\x1b[31m"; break;
        }
        if (colour_) dest.append(colour.data(), colour.data() + colour.size());
        dest.append(name.data(), name.data() + name.size());
        if (colour_) dest.append(std::string_view("\x1b[0m"));
    }
    // spdlog copies custom flags through clone, so the colour setting has to travel with the copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(colour_); }

private:
    bool colour_;
};

// Every field is read and written under mutex, by setup() and logger_for().
struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
    spdlog::level::level_enum default_level = spdlog::level::info;
    // std::less<> lets both maps be searched with a string_view without building a string.
    std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    bool colour = true;
};

State& state() {
    static State s;
    return s;
}
// Set with release once setup() has filled State; emit() and debug_enabled() read it with acquire.
std::atomic<bool> installed{false};
// Whether the filter lets debug events through for some target: without one, they cost no lookup.
std::atomic<bool> debug_somewhere{false};

// Matches ASCII letters case-insensitively, so "WARN" and "Warning" both give warn; "err" is an
// alias of "error".
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
    std::string lower(word);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (auto& [n, l] : names)
        if (n == lower) return l;
    return std::nullopt;
}

// "level" or "target=level" items separated by commas; any item that does not parse voids the whole filter.
bool parse_filter(std::string_view text, State& s) {
    spdlog::level::level_enum def = spdlog::level::info;
    std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
    std::size_t start = 0;
    // After a trailing comma start equals size; that pass sees an empty item and leaves at the
    // break.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(item);
                if (!level) return false;
                def = *level;
            } else {
                auto level = parse_level(item.substr(eq + 1));
                // An item such as "=debug", with no target before the '=', voids the filter too.
                if (!level || eq == 0) return false;
                targets[std::string(item.substr(0, eq))] = *level;
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    s.default_level = def;
    s.target_levels = std::move(targets);
    return true;
}

// With entries tarnwick=warn and tarnwick::http=debug, tarnwick::http::conn matches both and the
// longer name gives debug. tarnwick_x matches neither, because a parent must be followed by "::".
spdlog::level::level_enum level_for(const State& s, std::string_view target) {
    // The most specific configured target that is the target itself or one of its parents wins.
    std::optional<spdlog::level::level_enum> best;
    std::size_t best_len = 0;
    for (auto& [name, level] : s.target_levels) {
        bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
        if (matches && name.size() >= best_len) best = level, best_len = name.size();
    }
    return best.value_or(s.default_level);
}

// A target's level is fixed when its logger is built, so a changed filter only reaches targets
// after setup() clears the cache.
spdlog::logger* logger_for(std::string_view target) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.loggers.find(target);
    if (it == s.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
        logger->set_level(level_for(s, target));
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
        formatter->add_flag<LevelFlag>('*', s.colour);
        // %* is the LevelFlag registered just above; the time is UTC with microseconds.
        formatter->set_pattern(s.colour ? "\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %* \x1b[2m%n:\x1b[0m %v"
                                        : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
        logger->set_formatter(std::move(formatter));
        it = s.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return it->second.get();
}

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    if (!installed.load(std::memory_order_acquire)) return;
    // Trace and debug end here when no target enables them, before the lock in logger_for().
    if (level <= spdlog::level::debug && !debug_somewhere.load(std::memory_order_relaxed)) return;
    spdlog::logger* logger = logger_for(target);
    if (!logger->should_log(level)) return;
    const bool colour = state().colour;
    std::string line(message);
    for (const Field& f : fields) {
        line += ' ';
        if (colour) {
            line += "\x1b[3m";
            line += f.name;
            line += "\x1b[0m\x1b[2m=\x1b[0m";
        } else {
            line += f.name;
            line += '=';
        }
        line += f.value;
    }
    logger->log(level, std::string_view(line));
    // Flushing each event puts every line out as soon as it is logged.
    logger->flush();
}

}  // namespace

void setup() {
    State& s = state();
    const char* filter = nullptr;
    bool applied = false;
    {
        std::lock_guard lock(s.mutex);
        const char* no_color = std::getenv("NO_COLOR");
        // Any non-empty NO_COLOR that is valid UTF-8 turns colour off.
        s.colour = !(no_color && *no_color && well_formed_utf8(no_color));
        filter = std::getenv("SPDLOG_LEVEL");
        // Short-circuits, so parse_filter never sees text that is not UTF-8.
        applied = filter && well_formed_utf8(filter) && parse_filter(filter, s);
        if (!applied) {
            s.default_level = spdlog::level::info;
            s.target_levels.clear();
        }
        // A fresh sink and an empty logger cache make every logger be rebuilt with the new levels
        // and colour.
        s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s.loggers.clear();
        // Trace counts too, since its level is below debug.
        bool debug = s.default_level <= spdlog::level::debug;
        for (const auto& [target, level] : s.target_levels) debug = debug || level <= spdlog::level::debug;
        debug_somewhere.store(debug, std::memory_order_relaxed);
    }
    // Published only after State is complete, so emit() never sees a half-built sink.
    installed.store(true, std::memory_order_release);
    // Warns after the lock is released: warn reaches logger_for(), which takes the same
    // non-recursive mutex.
    if (filter && !applied)
        warn(texts::start_warnings::log_target, texts::log_filter::not_a_filter,
             {{"value", well_formed_utf8(filter) ? quoted(filter) : std::string(texts::start_warnings::not_utf8)}});
}

void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(spdlog::level::info, target, message, fields);
}
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(spdlog::level::warn, target, message, fields);
}
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(spdlog::level::debug, target, message, fields);
}
void warn(std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    emit(spdlog::level::warn, target, message, fields);
}
void debug(std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    emit(spdlog::level::debug, target, message, fields);
}

// False before setup(), so callers skip building debug fields while nothing would be written.
bool debug_enabled() noexcept {
    return installed.load(std::memory_order_acquire) && debug_somewhere.load(std::memory_order_relaxed);
}

}  // namespace tarnwick::log
