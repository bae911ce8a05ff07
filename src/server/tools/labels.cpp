// Labels of one issue or pull request added and removed by name; names to add that match no label are
// reported back rather than failing the call.
#include <string>
#include <vector>

#include "kel-core/src/issues.hpp"
#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

struct SetIssueLabelsParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::vector<std::string> add, rm;
    static constexpr auto fields = record("SetIssueLabelsParams",
        repo_scope<SetIssueLabelsParams>(),
        field("index", &SetIssueLabelsParams::index, "Issue (or PR) number within the repository."),
        field("add", &SetIssueLabelsParams::add, "Label names to add.").with_default(),
        field("rm", &SetIssueLabelsParams::rm, "Label names to remove.").with_default());
};

ToolResult set_issue_labels(const ForgejoServer& s, const SetIssueLabelsParams& p) {
    auto client = s.api();
    const std::vector<std::string> unknown = kel_core::edit_labels(client, p.owner, p.repo, p.index, p.add, p.rm);
    return json(Json{{"unknown_labels", unknown}});
}

}  // namespace

void add_labels_tools(ToolSet& tools) {
    tools.add("set_issue_labels", Tier::edit,
              "Add/remove labels on an issue or PR by name. EDIT tier. Returns the `add` names that don't exist under "
              "`unknown_labels`.",
              set_issue_labels);
}

}  // namespace tarnwick::server
