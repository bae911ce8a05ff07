#include "kel-core/src/issues.hpp"

#include <map>

namespace kel_core {

nlohmann::ordered_json list_attachments(const forgejo::Client& client, std::string_view owner, std::string_view repo,
                                        std::int64_t index) {
    return client
        .call(forgejo::op::issueListIssueAttachments,
              {{"owner", std::string(owner)}, {"repo", std::string(repo)}, {"index", std::to_string(index)}})
        .value;
}

std::optional<std::vector<std::int64_t>> maybe_label_names_to_ids(const forgejo::Client& client,
                                                                  std::string_view owner, std::string_view repo,
                                                                  const std::optional<std::vector<std::string>>& names) {
    if (!names) return std::nullopt;
    const nlohmann::ordered_json labels =
        client.pages(forgejo::op::issueListLabels, {{"owner", std::string(owner)}, {"repo", std::string(repo)}}).all();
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
            by_name.erase(it);
        }
    }
    return ids;
}

}  // namespace kel_core
