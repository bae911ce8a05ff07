// Issue helpers: an issue's attachments, label names turned into label ids, labels added and removed by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "forgejo/client.hpp"

namespace kel_core {

// The attachments (Attachment records), one request without page or limit.
nlohmann::ordered_json list_attachments(const forgejo::Client& client, std::string_view owner, std::string_view repo,
                                        std::int64_t index);

// Ids of the named labels among every page of the repository's labels, in the order of `names`;
// names not found are dropped, a name given twice counts once. No names: no request, no result.
std::optional<std::vector<std::int64_t>> maybe_label_names_to_ids(const forgejo::Client& client,
                                                                  std::string_view owner, std::string_view repo,
                                                                  const std::optional<std::vector<std::string>>& names);

// Adds the labels named in `add` (repository labels first, then the organization's `owner`, if it is one)
// with one request, then removes each name of `rm` with one request of its own. Gives the `add` names that
// matched no label, in their order, repeats kept.
std::vector<std::string> edit_labels(const forgejo::Client& client, std::string_view owner, std::string_view repo,
                                     std::int64_t index, const std::vector<std::string>& add,
                                     const std::vector<std::string>& rm);

}  // namespace kel_core
