// Process entry: parse the command line, run the command, turn its outcome into the exit status.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "cli.hpp"
#include "kel-client/src/refresh.hpp"
#include "serve.hpp"
#include "support/core/error.hpp"
#include "support/platform/platform.hpp"
#include "version/version.hpp"

namespace {

int run(const tarnwick::Cli& cli) {
    using namespace tarnwick;
    try {
        if (cli.command == Cli::Command::version) version::run(cli.version);
        else serve(cli.serve);
        return 0;
    } catch (const Error& error) {
        const std::string report = render_report(error);
        // A report that cannot be written changes nothing: the status is 1 either way.
        (void)std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    } catch (const std::exception& error) {
        const std::string report = render_report(Error(error.what()));
        (void)std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    platform::fill_standard_descriptors();
    platform::ignore_broken_pipe();
    platform::ignore_file_size_limit();
    const Cli cli = parse_cli(argc, argv);
    const int status = run(cli);
    // A token refresh whose call was cancelled may still be writing its new tokens: the process ends after it.
    if (!kel_client::finish_refreshes()) {
        // Its thread may be inside OpenSSL, whose exit handler would free that state under it: no exit handler runs.
        (void)std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
