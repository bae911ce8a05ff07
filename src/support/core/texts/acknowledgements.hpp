// The outcome flags of acknowledgements (the answer of tools whose Forgejo operation returns no record).
#pragma once
#include <string_view>

namespace tarnwick::texts::acknowledgements {
inline constexpr std::string_view deleted = "deleted";
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view added = "added";
inline constexpr std::string_view created = "created";
inline constexpr std::string_view updated = "updated";
inline constexpr std::string_view tested = "tested";
inline constexpr std::string_view followed = "followed";
inline constexpr std::string_view blocked = "blocked";
inline constexpr std::string_view starred = "starred";
inline constexpr std::string_view concealed = "concealed";
inline constexpr std::string_view merged = "merged";
}  // namespace tarnwick::texts::acknowledgements
