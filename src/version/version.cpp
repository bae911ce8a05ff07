/*
 * Dispatches the version command. With no subcommand or show it prints the banner; check and
 * update hand off to their own run functions, and update gets its arguments.
 */
#include "version/version.hpp"

#include <iostream>

#include "support/core/texts/version.hpp"
#include "tarnwick/build_info.hpp"
#include "version/check.hpp"
#include "version/update.hpp"

namespace tarnwick::version {

void show() { std::cout << texts::version::banner_prefix << build::long_version << '\n' << std::flush; }

void run(const Version& args) {
    switch (args.subcommand.value_or(Subcommand::show)) {
        case Subcommand::show: show(); return;
        case Subcommand::check: check::run(); return;
        case Subcommand::update: update::run(args.update); return;
    }
}

}  // namespace tarnwick::version
