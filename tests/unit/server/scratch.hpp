// The server tests' names for the shared scratch folder and its file helpers.
#pragma once

#include "../support/scratch_folder.hpp"

namespace tarnwick::server::testing_support {

using Scratch = tarnwick::testing::Folder;
inline constexpr auto& write_file = tarnwick::testing::put;
inline constexpr auto& read_file = tarnwick::testing::contents;

}  // namespace tarnwick::server::testing_support
