/*
 * Decides whether an http or https host setting is a repository's web address and, if so, rebuilds
 * the instance's base URL from its scheme, host, port and the segments before owner/name. segments
 * splits the path into non-empty parts. owner_at finds where owner/name begins: a known page name
 * after it, then a final name.git, then exactly two segments. repository_base drops one final
 * slash and turns down paths ending in the API suffix.
 */
#include "kel-client/src/repository_address.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/texts/start_warnings.hpp"

namespace kel_client {

namespace {

// The first path segment after owner/name in the web addresses of a repository's pages.
constexpr std::string_view repository_pages[] = {
    "src", "raw", "media", "issues", "pulls", "commits", "commit", "branches", "tags", "releases", "wiki",
    "activity", "actions", "settings", "milestones", "labels", "projects", "compare", "graph", "forks", "packages"};

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        // A slash at the front, as from a leading or doubled slash, adds no empty segment.
        if (slash != 0) out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// How many segments come before owner/name, when the path looks like a repository's.
std::optional<std::size_t> owner_at(const std::vector<std::string_view>& path) {
    // Example: forge/o/r/issues/4 finds "issues" at index 3, so one segment, forge, comes before
    // owner/name.
    for (std::size_t i = 2; i < path.size(); ++i)
        if (std::find(std::begin(repository_pages), std::end(repository_pages), path[i]) != std::end(repository_pages))
            return i - 2;
    // Requiring more than four characters keeps a bare ".git" from counting as a name.
    if (path.size() >= 2 && path.back().size() > 4 && path.back().ends_with(".git")) return path.size() - 2;
    if (path.size() == 2) return 0;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> repository_base(const tarnwick::url::Url& host) {
    if ((host.scheme() != "http" && host.scheme() != "https") || !host.has_host()) return std::nullopt;
    std::string_view path = host.path();
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with(tarnwick::texts::start_warnings::api_suffix)) return std::nullopt;  // a fault of its own
    const auto parts = segments(path);
    const auto owner = owner_at(parts);
    if (!owner) return std::nullopt;
    std::string base = std::string(host.scheme()).append("://").append(host.host());
    if (const auto port = host.port()) base.append(":").append(std::to_string(*port));
    for (std::size_t i = 0; i < *owner; ++i) base.append("/").append(parts[i]);
    return base;
}

}  // namespace kel_client
