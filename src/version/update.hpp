// `version update`: replace the running executable with the published build, verified by its
// SHA-256 checksum and smoke-tested, putting the previous build back when the new one fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "version/version.hpp"

namespace tarnwick::version::update {

// `--url` when it holds anything but White_Space (exactly as typed), else the built-in base.
std::string choose_base(const std::optional<std::string>& url, std::string_view fallback);

// The executable path with its extension replaced by "new" (added when it has none).
std::filesystem::path staging_path(const std::filesystem::path& exe);

// Where the previous build waits until the new one has passed its smoke test.
std::filesystem::path backup_path(const std::filesystem::path& exe);

// Creates and deletes a probe file in `folder`; throws when the folder cannot be written.
void check_writable(const std::filesystem::path& folder);

// Runs `exe --version` and returns its trimmed standard output; throws when it cannot be started,
// fails, or prints nothing.
std::string verify_installed_binary(const std::filesystem::path& exe);

// The smoke test's banner without its leading "tarnwick ".
std::string new_version_text(std::string_view banner);

void run(const UpdateArgs& args);

}  // namespace tarnwick::version::update
