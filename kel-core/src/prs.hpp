// Pull-request helpers shared by several tools: the pull request of a head branch, and the lenient
// reading of a commit's combined status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "forgejo/client.hpp"

namespace kel_core {

// The first pull request from `head` into any branch of the repository, trying the branches in
// listing order and fetching branch pages only as far as needed. A "not found" lookup means no pull
// request into that branch; any other failure fails the search.
std::optional<nlohmann::ordered_json> find_pr_from_branch(const forgejo::Client& client, std::string_view owner,
                                                          std::string_view repo, std::string_view head);

// One commit status; every field may be missing. `status` is one of the five state words.
struct CommitStatusLenient {
    std::optional<std::string> context, description, status, target_url;
};

struct CombinedStatusLenient {
    std::optional<std::vector<CommitStatusLenient>> statuses;
};

// Reads a combined-status body (nullopt: the answer had none); any fault is "not properly structured".
CombinedStatusLenient read_combined_status_lenient(std::optional<std::string_view> body);

// The optional "x-total-count" header: a signed decimal integer with an optional sign.
std::optional<std::int64_t> read_total_count(const std::vector<tarnwick::net::Header>& headers);

struct CombinedStatusPage {
    CombinedStatusLenient combined;
    std::optional<std::int64_t> total_count;
};

// GET .../commits/{sha}/status with "page", read leniently.
CombinedStatusPage get_combined_status_lenient(const forgejo::Client& client, std::string_view owner,
                                               std::string_view repo, std::string_view sha, std::uint32_t page);

// The status as an object of exactly its four keys, absent ones null.
nlohmann::ordered_json to_json(const CommitStatusLenient& status);

}  // namespace kel_core
