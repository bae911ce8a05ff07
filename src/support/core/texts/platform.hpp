// What the platform layer says of the settings it reads.
#pragma once
#include <string_view>

namespace tarnwick::texts::platform {
// An XDG base directory variable (its name fills the braces) that is not an absolute path (fields: value, used).
inline constexpr std::string_view relative_xdg =
    "{} is not an absolute path, so it is ignored as the XDG base directory rules say, and the folder named by "
    "used is used in its place: write it as an absolute path (nothing expands \"~\" in a client's env), or unset it";
inline constexpr std::string_view no_folder = "none";  // no home folder either
}  // namespace tarnwick::texts::platform
