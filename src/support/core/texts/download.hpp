// What the download writer says of its own.
#pragma once
#include <string_view>

namespace tarnwick::texts::download {
// + the fallback name in backquotes; a name that is empty, "." or ".." names no file to write.
inline constexpr std::string_view no_file_name = "the download has no file name to write in the temporary folder: `";
inline constexpr std::string_view no_file_name_tail = "`";
// + the path; a name in the temporary folder that another user holds is never taken from them.
inline constexpr std::string_view held_by_another = "another user holds ";
inline constexpr std::string_view held_by_another_tail = "; set `dest_path` to write the download elsewhere";
// + the limit in seconds + target_stalled_tail; a pipe or device at `dest_path` that stopped taking bytes.
inline constexpr std::string_view target_stalled = "the download target took no bytes for ";
inline constexpr std::string_view target_stalled_tail = " seconds";
}  // namespace tarnwick::texts::download
