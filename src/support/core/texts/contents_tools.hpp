// What the contents tools say: descriptions, field descriptions and the note for a file that is not text.
#pragma once
#include <string_view>

namespace tarnwick::texts::contents_tools {
inline constexpr std::string_view list_repo_contents =
    "List a repository's top-level contents. Optional `ref` selects a branch/tag/commit.";
inline constexpr std::string_view get_raw_file =
    "Fetch a single file's raw contents, decoded as UTF-8 text. Optional `ref` selects a branch/tag/commit. Binary "
    "(non-UTF-8) files return a note instead of text.";

inline constexpr std::string_view ref = "Commit/branch/tag to read from; unset uses the default branch.";
inline constexpr std::string_view filepath = "Path of the file within the repository.";

inline constexpr std::string_view binary_head = "[binary file: ";  // + byte count + binary_tail
inline constexpr std::string_view binary_tail = " bytes, not valid UTF-8 text]";
}  // namespace tarnwick::texts::contents_tools
