// Warnings about something that every call meets again (the store, Forgejo's answers) are said once per process.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::log {

// True the first time it is asked about this cause (`kind`, `key`) in the process, false ever after.
bool first_time(std::string_view kind, std::string_view key = {});

}  // namespace tarnwick::log
