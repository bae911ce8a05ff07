// Everything a tool area needs, and the one function per area through which its tools are registered.
//
// An area lives in src/server/tools/<area>.cpp and defines `void add_<area>_tools(ToolSet&)`; the build
// notices the file and tools/all.cpp then calls it. The registry puts tools in the one registration order
// of tools/all.cpp, applies the tier gate after decoding and before the handler, and turns a thrown
// tarnwick::Error into the JSON-RPC error (its code, its top-level message only).
//
// A tool is its record (fields with their descriptions), its handler and its add line, all in the area's file;
// only texts that several areas say come from src/support. The request is built from the record
// (server/request.hpp): fields matched by name to the operation's path, query and body, a Rename where the
// API's name differs, PageSize for a fixed page size (the record's `page` is sent as "page", 1 when unset).
//
//   // src/server/tools/tags.cpp
//   #include "server/tools/areas.hpp"
//
//   namespace tarnwick::server {
//   namespace {
//   struct TagNameParams {                          // shared ones: RepoParams, OrgNameParams, PageParams
//       std::string owner, repo, name;
//       static constexpr auto fields = records::record("TagNameParams",
//           repo_scope<TagNameParams>(),            // owner, repo with the shared descriptions
//           records::field("name", &TagNameParams::name, "Tag name."));
//   };
//
//   ToolResult list_tags(const ForgejoServer& s, const ListTagsParams& p) {
//       return answer(s.api(), forgejo::op::repoListTags, p, PageSize{20});  // Forgejo's answer, shown
//   }
//
//   ToolResult delete_tag(const ForgejoServer& s, const TagNameParams& p) {
//       request(s.api(), forgejo::op::repoDeleteTag, p, {{"name", "tag"}});   // the API calls it "tag"
//       return acknowledge(Outcome::deleted, {{"name", p.name}});
//   }
//   }  // namespace
//
//   void add_tags_tools(ToolSet& tools) {         // the registry decodes, then gates, then calls the handler
//       tools.add("list_tags", Tier::read, "List a repository's tags, one page of 20. ...", list_tags);
//       tools.add("delete_tag", Tier::delete_, "Delete a tag by its name. DELETE tier.", delete_tag);
//   }
//   }  // namespace tarnwick::server
//
// A handler that adds or transforms something (label ids, a decoded upload) builds the parts, changes only
// that, and sends them:
//
//   auto client = s.api();
//   RequestParts parts = request_parts(forgejo::op::userCurrentListRepos, p, PageSize{50});
//   parts.set_query("order_by", parse_enum_arg("order_by", p.order_by, orders));
//   return answer(client, forgejo::op::userCurrentListRepos, std::move(parts));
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
#include "server/results.hpp"
#include "server/records/record.hpp"
#include "server/records/shared.hpp"
#include "server/registry.hpp"
#include "server/request.hpp"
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
