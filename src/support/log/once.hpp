// Warnings about something that every call meets again (the store, Forgejo's answers) are said once per process.
// What is remembered for that is bounded: a peer that varies what it sends can neither grow it nor the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::log {

// The causes remembered of one kind; past them, the kind says nothing more.
inline constexpr std::size_t max_causes_per_kind = 16;

// True the first time it is asked about this cause (`kind`, `key`) in the process, false ever after, and false for
// every new key of a kind that already has max_causes_per_kind. Kinds are the callers' own words, so they are few.
bool first_time(std::string_view kind, std::string_view key = {});

}  // namespace tarnwick::log
