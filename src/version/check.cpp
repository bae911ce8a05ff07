#include "version/check.hpp"

#include <iostream>

#include "support/core/texts/version.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::version::check {

namespace t = texts::version;

std::string describe(const std::string& url, const RemoteFreshness& freshness) {
    std::string out;
    if (!freshness.remote) {
        out.append(t::undetermined).append(url).append(t::running_open).append(freshness.local);
        out.append(t::undetermined_close).append("\n");
    } else if (freshness.newer) {
        out.append(t::newer).append(*freshness.remote).append(t::running_open).append(freshness.local);
        out.append(t::newer_close).append("\n").append(t::run_update_hint).append("\n");
    } else {
        out.append(t::up_to_date).append(freshness.local).append(t::up_to_date_remote).append(*freshness.remote);
        out.append(t::up_to_date_close).append("\n");
    }
    return out;
}

void run() {
    const std::string artifact = artifact_name_for(build::default_update_url);
    const std::string url = build_download_url(build::default_update_url, artifact);
    std::cout << describe(url, fetch_remote_freshness(url)) << std::flush;
}

}  // namespace tarnwick::version::check
