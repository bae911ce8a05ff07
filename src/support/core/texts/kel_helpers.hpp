// Texts of the shared Forgejo helper operations of the companion core library.
#pragma once
#include <string_view>

namespace tarnwick::texts::kel_helpers {
inline constexpr std::string_view branch_without_name = "remote branch does not have name";
inline constexpr std::string_view label_without_id = "label does not have id";
}  // namespace tarnwick::texts::kel_helpers
