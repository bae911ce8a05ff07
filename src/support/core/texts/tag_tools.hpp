// What the tag tools say: their descriptions and their records' field descriptions.
#pragma once
#include <string_view>

namespace tarnwick::texts::tag_tools {
// Tags page by 20, not the 50 of the repository lists; page below repeats that count.
inline constexpr std::string_view list_tags = "List a repository's tags, one page of 20. `page` is 1-based (default 1).";
inline constexpr std::string_view get_tag = "Fetch a single tag by its name.";
// Two optional fields choose the result: no target means the default branch, and no message means
// a lightweight tag.
inline constexpr std::string_view create_tag =
    "Create a git tag. EDIT tier. `target` is the commit-ish (default branch if unset); a `message` makes it an "
    "annotated tag.";
inline constexpr std::string_view delete_tag = "Delete a tag by its name. DELETE tier.";

inline constexpr std::string_view page = "Page number (1-based); each page holds 20 tags. Defaults to 1.";
// The name of an existing tag, as get_tag and delete_tag take it; tag_name below is for the tag to
// create.
inline constexpr std::string_view name = "Tag name.";
inline constexpr std::string_view tag_name = "Tag name to create.";
inline constexpr std::string_view target = "Commit-ish the tag points at; unset uses the default branch.";
inline constexpr std::string_view message = "Annotation message; unset creates a lightweight tag.";
}  // namespace tarnwick::texts::tag_tools
