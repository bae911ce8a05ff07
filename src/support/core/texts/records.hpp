// The input-schema dialect and the descriptions of the parameter records that several areas share.
#pragma once
#include <string_view>

namespace tarnwick::texts::records {
inline constexpr std::string_view schema_dialect = "https://json-schema.org/draft/2020-12/schema";

inline constexpr std::string_view repo_owner = "Repository owner (user or organization).";
inline constexpr std::string_view repo_name = "Repository name.";
inline constexpr std::string_view org_name = "Organization name.";
inline constexpr std::string_view page = "Page number (1-based). Defaults to 1.";
inline constexpr std::string_view issue_index = "Issue number within the repository.";
}  // namespace tarnwick::texts::records
