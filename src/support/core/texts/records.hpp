// The input-schema dialect and the descriptions of the parameter records that several areas share.
#pragma once
#include <string_view>

namespace tarnwick::texts::records {
// The JSON Schema dialect identifier shared by the input schemas whose parameter records these
// descriptions fill in.
inline constexpr std::string_view schema_dialect = "https://json-schema.org/draft/2020-12/schema";

inline constexpr std::string_view repo_owner = "Repository owner (user or organization).";
inline constexpr std::string_view repo_name = "Repository name.";
inline constexpr std::string_view org_name = "Organization name.";
// Names no page size; page_of_50 below is the variant that states the 50 entries each page holds.
inline constexpr std::string_view page = "Page number (1-based). Defaults to 1.";
inline constexpr std::string_view issue_index = "Issue number within the repository.";
inline constexpr std::string_view page_of_50 = "Page number (1-based); each page holds 50 entries. Defaults to 1.";
inline constexpr std::string_view member_username = "Member username.";

// Issue labels of a repository and of an organization.
inline constexpr std::string_view label_id = "Label id.";
inline constexpr std::string_view label_name = "Label name.";
// The create-time color; label_new_color below is its edit counterpart, where leaving the value
// unset means no change.
inline constexpr std::string_view label_color = "Label color as a hex string (e.g. `#00aabb`).";
inline constexpr std::string_view label_description = "Label description.";
inline constexpr std::string_view label_exclusive = "`true` makes the label exclusive within its scope.";
// The four label_new_ texts describe optional edit fields, where leaving one out keeps its current
// value, unlike the create-time texts above, which say nothing of an unset field.
inline constexpr std::string_view label_new_name = "New name; unset leaves it unchanged.";
inline constexpr std::string_view label_new_color = "New color (hex string); unset leaves it unchanged.";
inline constexpr std::string_view label_new_description = "New description; unset leaves it unchanged.";
inline constexpr std::string_view label_new_exclusive = "New exclusive flag; unset leaves it unchanged.";
}  // namespace tarnwick::texts::records
