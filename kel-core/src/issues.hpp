// Issue helpers shared by several tools: an issue's attachments, label names turned into label ids.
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

}  // namespace kel_core
