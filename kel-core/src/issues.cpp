/*
 * Wraps forgejo::Client calls for an issue's attachments and labels. Each function builds path
 * arguments from owner and repo, adding "index" for issue calls. It then calls one operation, or
 * gathers every page through client.pages(...).all(). Label names are matched against those
 * listings locally, and the ids found go into an add request.
 */
#include "kel-core/src/issues.hpp"

#include <map>

#include "support/core/error.hpp"
#include "support/core/texts/kel_helpers.hpp"

namespace kel_core {

namespace txt = tarnwick::texts::kel_helpers;

namespace {

std::vector<forgejo::PathArg> repo_path(std::string_view owner, std::string_view repo) {
    return {{"owner", std::string(owner)}, {"repo", std::string(repo)}};
}

}  // namespace

nlohmann::ordered_json list_attachments(const forgejo::Client& client, std::string_view owner, std::string_view repo,
                                        std::int64_t index) {
    auto path = repo_path(owner, repo);
    // The issue number travels as its decimal string.
    path.push_back({"index", std::to_string(index)});
    return client.call(forgejo::op::issueListIssueAttachments, std::move(path)).value;
}

std::optional<std::vector<std::int64_t>> maybe_label_names_to_ids(const forgejo::Client& client,
                                                                  std::string_view owner, std::string_view repo,
                                                                  const std::optional<std::vector<std::string>>& names) {
    if (!names) return std::nullopt;
    // Every page: a label past the first page must not be dropped from a new issue.
    const nlohmann::ordered_json labels = client.pages(forgejo::op::issueListLabels, repo_path(owner, repo)).all();
    // If two labels share a name, insert_or_assign keeps the later one in listing order. Entries
    // without a string name or an integer id are skipped.
    std::map<std::string, std::int64_t> by_name;
    for (const auto& label : labels) {
        const auto name = label.find("name");
        const auto id = label.find("id");
        if (name != label.end() && name->is_string() && id != label.end() && id->is_number_integer())
            by_name.insert_or_assign(name->get<std::string>(), id->get<std::int64_t>());
    }
    std::vector<std::int64_t> ids;
    for (const auto& name : *names) {
        if (auto it = by_name.find(name); it != by_name.end()) {
            ids.push_back(it->second);
            // Erasing the match makes a repeated name yield one id. For ["bug", "bug", "x"], with
            // only "bug" present, the result is one id.
            by_name.erase(it);
        }
    }
    return ids;
}

std::vector<std::string> edit_labels(const forgejo::Client& client, std::string_view owner, std::string_view repo,
                                     std::int64_t index, const std::vector<std::string>& add,
                                     const std::vector<std::string>& rm) {
    // a name that cannot be a path segment is refused before anything is written
    for (const auto& name : rm) forgejo::check_path_segment({"rm", name});
    nlohmann::ordered_json candidates = client.pages(forgejo::op::issueListLabels, repo_path(owner, repo)).all();
    try {
        // Organization labels are appended after the repository's, so a repository label of the
        // same name is found first.
        for (auto& label : client.pages(forgejo::op::orgListLabels, {{"owner", std::string(owner)}}).all())
            candidates.push_back(std::move(label));
    } catch (const tarnwick::Error&) {
        // an owner that is a user has no organization labels; any failure here counts as none
    }

    nlohmann::json ids = nlohmann::json::array();
    std::vector<std::string> unknown;
    for (const auto& wanted : add) {
        const nlohmann::ordered_json* match = nullptr;
        for (const auto& label : candidates) {
            const auto name = label.find("name");
            // The first exact name match wins.
            if (name != label.end() && name->is_string() && name->get_ref<const std::string&>() == wanted) {
                match = &label;
                break;
            }
        }
        if (!match) {
            unknown.push_back(wanted);
            continue;
        }
        const auto id = match->find("id");
        // This throws before any request is sent, so a label without an id leaves the issue
        // untouched.
        if (id == match->end() || !id->is_number_integer()) throw tarnwick::Error(std::string(txt::label_without_id));
        ids.push_back(id->get<std::int64_t>());
    }

    auto issue = repo_path(owner, repo);
    issue.push_back({"index", std::to_string(index)});
    const nlohmann::json added = {{"labels", std::move(ids)}};
    // One add request carries all the ids, and it is sent even when the list is empty.
    client.call(forgejo::op::issueAddLabel, issue, {}, &added);
    const nlohmann::json removed = nlohmann::json::object();
    for (const auto& name : rm) {
        // Each removal copies the issue path and appends the name as its "rm" segment.
        auto path = issue;
        path.push_back({"rm", name});
        client.call(forgejo::op::issueRemoveLabel, std::move(path), {}, &removed);
    }
    return unknown;
}

}  // namespace kel_core
