// What the download writer says of its own.
#pragma once
#include <string_view>

namespace tarnwick::texts::download {
// + the fallback name in backquotes; a name that is empty, "." or ".." names no file to write.
inline constexpr std::string_view no_file_name = "the download has no file name to write in the temporary folder: `";
inline constexpr std::string_view no_file_name_tail = "`";
}  // namespace tarnwick::texts::download
