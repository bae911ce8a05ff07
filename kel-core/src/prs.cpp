/*
 * Finds the pull request opened from a head branch and reads a commit's combined status without
 * trusting its shape. find_pr_from_branch walks the repository's branch pages and asks the
 * by-base-head lookup about each branch, stopping at the first reply whose status is not 404.
 * get_combined_status_lenient fetches one page of statuses as raw bytes, takes the total count
 * from the headers and hands the body to read_combined_status_lenient. That function parses the
 * JSON with the client's reader and turns every shape fault into the one not-structured error.
 * read_status and to_json read and write the same four-field status record.
 */
#include "kel-core/src/prs.hpp"

#include <algorithm>
#include <array>

#include "kel-client/src/json_reader.hpp"
#include "support/core/error.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "support/core/texts/kel_helpers.hpp"

namespace kel_core {
namespace {

namespace txt = tarnwick::texts::forgejo_client;
using kel_client::json::Value;
using Kind = kel_client::json::Value::Kind;

// Every shape fault in this file ends here, so a caller sees one message whatever part of the body
// was wrong.
[[noreturn]] void malformed() { throw tarnwick::Error(std::string(txt::not_structured)); }

// The by-base-head lookup with 404 read as an answer of its own, so "no pull request into this
// branch" is told apart from every failure by status, not by message text.
const forgejo::Operation& lookup_operation() {
    // The first entry keeps the operation's own success answer, and the second accepts 404 with no
    // result, so a 404 comes back as a reply whose status find_pr_from_branch tests.
    static const std::array<forgejo::Success, 2> success{
        forgejo::op::repoGetPullRequestByBaseHead.success[0],
        forgejo::Success{404, {forgejo::ResultKind::none, {}}}};
    // Built once, on first use, from a copy of repoGetPullRequestByBaseHead with only its success
    // table replaced.
    static const forgejo::Operation operation = [] {
        forgejo::Operation o = forgejo::op::repoGetPullRequestByBaseHead;
        o.success = success;
        return o;
    }();
    return operation;
}

// The combined status as raw bytes, its status table unchanged, so the body can be read leniently.
const forgejo::Operation& combined_status_operation() {
    // Only 200 is a success, and its body is kept as bytes, so read_combined_status_lenient
    // decides which shapes are acceptable.
    static const std::array<forgejo::Success, 1> success{forgejo::Success{200, {forgejo::ResultKind::bytes, {}}}};
    static const forgejo::Operation operation = [] {
        forgejo::Operation o = forgejo::op::repoGetCombinedStatusByRef;
        o.success = success;
        return o;
    }();
    return operation;
}

// Null maps to nullopt and a string to its text; any other kind, such as a number or an object, is
// a shape fault.
std::optional<std::string> optional_text(const Value& v) {
    if (v.kind == Kind::null) return std::nullopt;
    if (v.kind != Kind::string) malformed();
    return v.text;
}

// Unknown keys are skipped, each of the four known keys may appear at most once, and each value
// must be a string or null.
CommitStatusLenient read_status(const Value& v) {
    static constexpr std::array<std::string_view, 5> states{"pending", "success", "error", "failure", "warning"};
    if (v.kind != Kind::object) malformed();
    CommitStatusLenient status;
    std::array<bool, 4> seen{};
    static constexpr std::array<std::string_view, 4> names{"context", "description", "status", "target_url"};
    std::array<std::optional<std::string>*, 4> slots{&status.context, &status.description, &status.status,
                                                     &status.target_url};
    for (const auto& m : v.members) {
        // k is the key's index in names, or 4 when the key is not one of them; "status" gives 2,
        // so slots[2] points at status.status.
        const auto k = static_cast<std::size_t>(std::find(names.begin(), names.end(), m.key) - names.begin());
        if (k == names.size()) continue;
        // A repeated known key is a fault; a later value never overwrites an earlier one.
        if (seen[k]) malformed();
        seen[k] = true;
        *slots[k] = optional_text(m.value);
    }
    // A missing or null status passes; a present one outside the five state words, such as
    // "running", is a fault.
    if (status.status && std::find(states.begin(), states.end(), *status.status) == states.end()) malformed();
    return status;
}

}  // namespace

std::optional<nlohmann::ordered_json> find_pr_from_branch(const forgejo::Client& client, std::string_view owner,
                                                          std::string_view repo, std::string_view head) {
    auto branches =
        client.pages(forgejo::op::repoListBranches, {{"owner", std::string(owner)}, {"repo", std::string(repo)}});
    while (auto branch = branches.next()) {
        const auto& name = (*branch)["name"];
        // A branch entry without a string name ends the whole search with an error; it is not
        // skipped.
        if (!name.is_string()) throw tarnwick::Error(std::string(tarnwick::texts::kel_helpers::branch_without_name));
        auto reply = client.call(lookup_operation(), {{"owner", std::string(owner)},
                                                      {"repo", std::string(repo)},
                                                      {"base", name.get<std::string>()},
                                                      {"head", std::string(head)}});
        // Only a 404 moves on to the next branch; any other accepted reply ends the search and its
        // value is returned.
        if (reply.status != 404) return std::move(reply.value);
    }
    // Reached when every branch has been tried, and also when the repository lists no branches at
    // all.
    return std::nullopt;
}

CombinedStatusLenient read_combined_status_lenient(std::optional<std::string_view> body) {
    if (!body) malformed();
    Value root;
    try {
        root = kel_client::json::parse(*body);
    } catch (const tarnwick::Error&) {
        // Any parser error becomes the same not-structured error, whatever wording the reader
        // used.
        malformed();  // the reader's own wording is not what a Forgejo answer fault says
    }
    if (root.kind != Kind::object) malformed();
    CombinedStatusLenient combined;
    bool seen = false;
    for (const auto& m : root.members) {
        if (m.key != "statuses") continue;
        if (seen) malformed();
        seen = true;
        // A null "statuses" leaves combined.statuses as nullopt, which is kept apart from [] (an
        // engaged, empty vector).
        if (m.value.kind == Kind::null) continue;
        if (m.value.kind != Kind::array) malformed();
        combined.statuses.emplace();
        // One bad item fails the whole body; no partial list is returned.
        for (const auto& item : m.value.items) combined.statuses->push_back(read_status(item));
    }
    return combined;
}

std::optional<std::int64_t> read_total_count(const std::vector<tarnwick::net::Header>& headers) {
    // Finding the header and parsing its value are left entirely to forgejo::integer_header.
    return forgejo::integer_header(headers, txt::total_count_header);
}

CombinedStatusPage get_combined_status_lenient(const forgejo::Client& client, std::string_view owner,
                                               std::string_view repo, std::string_view sha, std::uint32_t page) {
    // The paging request sets only the page number.
    auto reply = client.call(combined_status_operation(),
                             {{"owner", std::string(owner)}, {"repo", std::string(repo)}, {"sha", std::string(sha)}},
                             {}, nullptr, forgejo::Paging{page, std::nullopt});
    CombinedStatusPage result;
    result.total_count = read_total_count(reply.headers);
    // A malformed body throws here, so no page is returned even when the count was read.
    result.combined = read_combined_status_lenient(reply.body);
    return result;
}

// ordered_json keeps the keys in the order written below, so the output always lists context,
// description, status and target_url, in that order.
nlohmann::ordered_json to_json(const CommitStatusLenient& status) {
    const auto text = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    return {{"context", text(status.context)},
            {"description", text(status.description)},
            {"status", text(status.status)},
            {"target_url", text(status.target_url)}};
}

}  // namespace kel_core
