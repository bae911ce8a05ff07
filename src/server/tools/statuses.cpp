// Commit statuses: every status of one commit, gathered from the combined-status pages and sorted by context.
#include <algorithm>
#include <string>
#include <vector>

#include "kel-core/src/prs.hpp"
#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

struct PullRequestStatusesParams {
    std::string owner, repo, sha;
    static constexpr auto fields = record("PullRequestStatusesParams",
        repo_scope<PullRequestStatusesParams>(),
        field("sha", &PullRequestStatusesParams::sha, "Commit SHA whose combined statuses to fetch."));
};

// Stops at a page without statuses, at a page without a count, or once the count is reached.
std::vector<kel_core::CommitStatusLenient> collect_statuses(const forgejo::Client& client,
                                                            const PullRequestStatusesParams& p) {
    std::vector<kel_core::CommitStatusLenient> collected;
    for (std::uint32_t page = 1;; ++page) {
        auto reply = kel_core::get_combined_status_lenient(client, p.owner, p.repo, p.sha, page);
        auto& statuses = reply.combined.statuses;
        if (!statuses || statuses->empty()) break;
        collected.insert(collected.end(), std::make_move_iterator(statuses->begin()),
                         std::make_move_iterator(statuses->end()));
        if (!reply.total_count || *reply.total_count <= static_cast<std::int64_t>(collected.size())) break;
    }
    return collected;
}

ToolResult get_pull_request_commit_statuses(const ForgejoServer& s, const PullRequestStatusesParams& p) {
    auto statuses = collect_statuses(s.api(), p);
    // Without a context first; std::string compares its bytes as unsigned values.
    std::stable_sort(statuses.begin(), statuses.end(),
                     [](const auto& a, const auto& b) { return a.context < b.context; });
    OrderedJson list = OrderedJson::array();
    for (const auto& status : statuses) list.push_back(kel_core::to_json(status));
    return json(list);
}

}  // namespace

void add_statuses_tools(ToolSet& tools) {
    tools.add("get_pull_request_commit_statuses", Tier::read,
              "Fetch every commit status for a SHA via the combined-status endpoint.",
              get_pull_request_commit_statuses);
}

}  // namespace tarnwick::server
