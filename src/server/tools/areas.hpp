// Everything a tool area needs, and the one function per area through which its tools are registered.
//
// An area lives in src/server/tools/<area>.cpp and defines `void add_<area>_tools(ToolSet&)`; the build
// notices the file and tools/all.cpp then calls it. The registry puts tools in the one registration order
// of tools/all.cpp, applies the tier gate after decoding and before the handler, and turns a thrown
// tarnwick::Error into the JSON-RPC error (its code, its top-level message only).
//
// A tool is a record (or none), a handler and one add call:
//
//   // src/server/tools/repos.cpp
//   #include "server/tools/areas.hpp"
//   #include "support/core/texts/repo_tools.hpp"   // the area's descriptions
//
//   namespace tarnwick::server {
//   namespace {
//   struct StarParams {                             // shared ones: RepoParams, OrgNameParams, PageParams
//       std::string owner, repo;
//       std::optional<std::uint32_t> page;
//       static constexpr auto fields = records::record("StarParams",
//           records::field("owner", &StarParams::owner, texts::records::repo_owner),
//           records::field("repo", &StarParams::repo, texts::records::repo_name),
//           records::field("page", &StarParams::page, texts::records::page));
//   };
//
//   ToolResult get_repo(const ForgejoServer& s, const RepoParams& p) {
//       auto forgejo = s.api();
//       return json(forgejo.call(forgejo::op::repoGet, {{"owner", p.owner}, {"repo", p.repo}}).value);
//   }
//
//   ToolResult delete_repo(const ForgejoServer& s, const RepoParams& p) {
//       s.api().call(forgejo::op::repoDelete, {{"owner", p.owner}, {"repo", p.repo}});
//       return acknowledge(Outcome::deleted, {{"owner", p.owner}, {"repo", p.repo}});
//   }
//   }  // namespace
//
//   void add_repos_tools(ToolSet& tools) {
//       tools.add("get_repo", Tier::read, texts::repo_tools::get_repo, get_repo);
//       tools.add("delete_repo", Tier::delete_, texts::repo_tools::delete_repo, delete_repo);
//   }
//   }  // namespace tarnwick::server
//
// Do not alias nlohmann::json as `json` in tool files: `json(value)` is the renderer. Use Json/OrderedJson.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "forgejo/client.hpp"
#include "server/download.hpp"
#include "server/forgejo_server.hpp"
#include "server/parsers.hpp"
#include "server/plumbing.hpp"
#include "server/records/record.hpp"
#include "server/records/shared.hpp"
#include "server/registry.hpp"
#include "support/core/error.hpp"

namespace tarnwick::server {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

void add_repos_tools(ToolSet& tools);
void add_contents_tools(ToolSet& tools);
void add_tags_tools(ToolSet& tools);
void add_wiki_tools(ToolSet& tools);
void add_issues_tools(ToolSet& tools);
void add_comments_tools(ToolSet& tools);
void add_labels_tools(ToolSet& tools);
void add_templates_tools(ToolSet& tools);
void add_attachments_tools(ToolSet& tools);
void add_pulls_tools(ToolSet& tools);
void add_statuses_tools(ToolSet& tools);
void add_releases_tools(ToolSet& tools);
void add_packages_tools(ToolSet& tools);
void add_orgs_tools(ToolSet& tools);
void add_teams_tools(ToolSet& tools);
void add_users_tools(ToolSet& tools);
void add_keys_tools(ToolSet& tools);
void add_repo_admin_tools(ToolSet& tools);
void add_hooks_tools(ToolSet& tools);
void add_actions_tools(ToolSet& tools);

// The 158 tool names in registration order.
std::span<const std::string_view> registration_order();

// Every built area's tools, in registration order.
ToolSet built_tools();

}  // namespace tarnwick::server
