// The `version` command: banner, update check and self-update.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::version {

struct UpdateArgs {
    std::optional<std::string> url;
    bool dry_run = false;
    bool force = false;
};

enum class Subcommand { show, check, update };

struct Version {
    std::optional<Subcommand> subcommand;  // absent: show
    UpdateArgs update;
};

// Runs the subcommand; throws tarnwick::Error on failure (printed by main, status 1).
void run(const Version& args);

// "tarnwick " + LONG_VERSION + "\n" on standard output.
void show();

}  // namespace tarnwick::version
