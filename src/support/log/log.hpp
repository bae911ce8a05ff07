// Structured logging on standard error: one line per event with UTC time, level, target, message and
// fields. Installed once by `serve`; before that (and in the `version` commands) events go nowhere.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/quote.hpp"

namespace tarnwick::log {

struct Field {
    std::string_view name;
    std::string value;  // already in display form; use quoted() for values recorded as strings
};

// Reads SPDLOG_LEVEL (info when unset, not UTF-8 or unparsable, the last two with a warning) and NO_COLOR; writes
// to standard error.
void setup();

void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same, with fields that depend on the event.
void warn(std::string_view target, std::string_view message, const std::vector<Field>& fields);
void debug(std::string_view target, std::string_view message, const std::vector<Field>& fields);
// Whether the filter lets debug events of some target through: callers on a hot path build their fields only then.
bool debug_enabled() noexcept;

// A text value as it is recorded for a string field: in double quotes, with escapes.
using tarnwick::quoted;
inline std::string boolean(bool b) { return b ? "true" : "false"; }

}  // namespace tarnwick::log
