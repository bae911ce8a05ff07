// The command line: `serve` with its three tier flags, `version` with show / check / update.
#pragma once

#include "version/version.hpp"

namespace tarnwick {

struct ServeArgs {
    bool allow_edit = false;
    bool allow_delete = false;
    bool allow_global_write = false;
};

struct Cli {
    enum class Command { serve, version } command = Command::serve;
    ServeArgs serve;
    version::Version version;
};

// Parses the process's arguments. Help and version requests print to standard output and exit 0;
// usage errors, and no arguments at all, print to standard error and exit 2.
Cli parse_cli(int argc, const char* const* argv);

}  // namespace tarnwick
