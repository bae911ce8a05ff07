/*
 * `version check` builds the download URL of this build's artifact and sends a HEAD request for
 * its freshness. It then prints one of three outcomes: undetermined, newer available, or up to
 * date.
 */
#include "version/check.hpp"

#include <iostream>

#include "support/core/texts/version.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::version::check {

namespace txt = texts::version;

std::string describe(const std::string& url, const RemoteFreshness& freshness) {
    std::string out;
    // Without a remote date, as after a non-2xx status or a missing or unparseable Last-Modified
    // header, no comparison can be made.
    if (!freshness.remote) {
        out.append(txt::undetermined).append(url).append(txt::running_open).append(freshness.local);
        out.append(txt::undetermined_close).append("\n");
    } else if (freshness.newer) {
        out.append(txt::newer).append(*freshness.remote).append(txt::running_open).append(freshness.local);
        out.append(txt::newer_close).append("\n").append(txt::run_update_hint).append("\n");
    } else {
        out.append(txt::up_to_date).append(freshness.local).append(txt::up_to_date_remote).append(*freshness.remote);
        out.append(txt::up_to_date_close).append("\n");
    }
    return out;
}

void run() {
    // artifact_name_for throws when this build has no artifact name, so no request is ever sent in
    // that case.
    const std::string artifact = artifact_name_for(build::default_update_url);
    const std::string url = build_download_url(build::default_update_url, artifact);
    std::cout << describe(url, fetch_remote_freshness(url)) << std::flush;
}

}  // namespace tarnwick::version::check
