// A repository's templates: the issue templates and issue configuration Forgejo parsed, and the first
// pull-request template file found in the usual places.
#include <array>
#include <string>

#include <fmt/format.h>

#include "server/tools/areas.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "support/core/utf8.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

namespace fc = texts::forgejo_client;

// All three extensions of a stem are tried before the next stem.
constexpr std::array<std::string_view, 8> template_stems = {
    ".forgejo/pull_request_template", ".forgejo/PULL_REQUEST_TEMPLATE", ".gitea/pull_request_template",
    ".gitea/PULL_REQUEST_TEMPLATE",   ".github/pull_request_template",  ".github/PULL_REQUEST_TEMPLATE",
    "docs/pull_request_template",     "docs/PULL_REQUEST_TEMPLATE"};
// With 8 stems and 3 extensions the search makes at most 24 requests; a repository whose only
// template is docs/pull_request_template.yaml is found on the 21st (6 stems × 3 + 3).
constexpr std::array<std::string_view, 3> template_extensions = {"md", "yml", "yaml"};

// One candidate file on the default branch.
struct TemplateFileParams {
    // filepath holds one candidate, a stem joined to an extension by a dot.
    std::string owner, repo, filepath;
    static constexpr auto fields = record("TemplateFileParams",
        repo_scope<TemplateFileParams>(),
        field("filepath", &TemplateFileParams::filepath));
};

// Forgejo's own "not found" answer means "try the next place"; every other failure ends the search.
bool is_not_found(const Error& failure) {
    // Matches the exact not_found text, or not_found followed directly by message_separator and
    // further detail; not_found followed by any other text does not count.
    const std::string& m = failure.message();
    return m == fc::not_found ||
           (m.starts_with(fc::not_found) && m.substr(fc::not_found.size()).starts_with(fc::message_separator));
}

ToolResult get_issue_templates(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoGetIssueTemplates, p);
}

ToolResult get_issue_config(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoGetIssueConfig, p);
}

ToolResult get_pull_request_template(const ForgejoServer& s, const RepoParams& p) {
    // One client is taken and reused for every candidate request.
    auto client = s.api();
    for (std::string_view stem : template_stems) {
        for (std::string_view extension : template_extensions) {
            // Each candidate keeps the caller's owner and repo and varies only the file path.
            const TemplateFileParams candidate{p.owner, p.repo, fmt::format("{}.{}", stem, extension)};
            forgejo::Reply reply;
            try {
                reply = request(client, forgejo::op::repoGetRawFile, candidate);
            } catch (const Error& failure) {
                // A missing file moves on to the next extension, and after the last extension to
                // the next stem.
                if (is_not_found(failure)) continue;
                // Any other failure propagates unchanged, so no later candidate is tried.
                throw;
            }
            // The body is checked for UTF-8 before it is returned as JSON text; an error_length of
            // 0 means the bytes stop in the middle of a sequence, and valid_up_to gives the index
            // where the fault begins.
            if (const auto fault = first_utf8_fault(reply.body)) {
                throw Error(rpc_code::internal_error,
                            fault->error_length == 0
                                ? fmt::format("incomplete utf-8 byte sequence from index {}", fault->valid_up_to)
                                : fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->error_length,
                                              fault->valid_up_to));
            }
            // is_yaml is true for the yml and yaml extensions and false only for md.
            return json(Json{{"is_yaml", extension != "md"}, {"template", std::move(reply.body)}});
        }
    }
    // Reached only after all 24 candidates came back not found.
    return json(Json(nullptr));
}

}  // namespace

// Registers three read-tier tools.
void add_templates_tools(ToolSet& tools) {
    tools.add("get_issue_templates", Tier::read, "List a repository's issue templates.", get_issue_templates);
    tools.add("get_issue_config", Tier::read,
              "Fetch a repository's issue config (blank-issue policy, contact links).", get_issue_config);
    tools.add("get_pull_request_template", Tier::read,
              "Fetch a repository's pull-request template. Returns the decoded text and `is_yaml` flag, or null when "
              "none exists.",
              get_pull_request_template);
}

}  // namespace tarnwick::server
