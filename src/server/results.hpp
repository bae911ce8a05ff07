// What a tool handler answers with: the rendered JSON text, the internal-error shape, and the acknowledgement
// of an operation whose reply holds no record.
#pragma once

#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/registry.hpp"
#include "support/core/error.hpp"

namespace tarnwick::server {

// Pretty JSON, two-blank indent, no final line end, UTF-8 as it stands. Forgejo records (ordered_json) keep
// their declared order; objects the tool builds (json) have sorted keys. A value that cannot be written
// throws internal(...).
ToolResult json(const nlohmann::json& value);
ToolResult json(const nlohmann::ordered_json& value);

// Error -32603 carrying only the failure's top-level text.
Error internal(const std::exception& failure);

// `failure` with every occurrence of each non-empty secret in the part of its message that quotes Forgejo (after
// the client's ": ") replaced by "<redacted>"; our own wording before it is never touched.
Error without_secrets(const Error& failure, std::initializer_list<std::string_view> secrets);

enum class Outcome { deleted, removed, added, created, updated, tested, followed, blocked, starred, concealed, merged };

// The outcome flag and the identifying arguments under their argument names, rendered with sorted keys.
//   return acknowledge(Outcome::deleted, {{"owner", p.owner}, {"repo", p.repo}});
//   return acknowledge(Outcome::starred, false, {{"owner", p.owner}, {"repo", p.repo}});
ToolResult acknowledge(Outcome outcome, bool value,
                       std::initializer_list<std::pair<std::string_view, nlohmann::json>> arguments);
ToolResult acknowledge(Outcome outcome, std::initializer_list<std::pair<std::string_view, nlohmann::json>> arguments);

}  // namespace tarnwick::server
