// A repository's issues: one page or every page of the list, one issue, creation with labels by name, editing.
#include <string>
#include <vector>

#include "kel-core/src/issues.hpp"
#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Shared by `list_issues` and `list_all_issues`, which both send the query built by `query()`.
struct ListIssuesParams {
    std::string owner, repo;
    std::optional<std::string> state, labels, milestones, assignee;
    static constexpr auto fields = record("ListIssuesParams",
        repo_scope<ListIssuesParams>(),
        field("state", &ListIssuesParams::state, "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`."),
        field("labels", &ListIssuesParams::labels, "Comma-separated label names; returns issues having any of them."),
        field("milestones", &ListIssuesParams::milestones,
              "Comma-separated milestone names or ids; returns issues in any of them."),
        field("assignee", &ListIssuesParams::assignee, "Only issues assigned to this user (login)."));

    // The issue-list query: `state` always, the other filters exactly as given when set.
    RequestParts query() const {
        // `assignee` is paired with the query name `assigned_by`.
        RequestParts parts = request_parts(forgejo::op::issueListIssues, *this, {{"assignee", "assigned_by"}});
        // only these exact words choose; anything else, other letter cases included, lists open issues
        parts.set_query("state", state && (*state == "closed" || *state == "all") ? *state : std::string("open"));
        return parts;
    }
};

// `labels` holds names. They are replaced by ids before the request is sent.
struct CreateIssueParams {
    std::string owner, repo, title;
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> assignees, labels;
    std::optional<std::int64_t> milestone;
    static constexpr auto fields = record("CreateIssueParams",
        repo_scope<CreateIssueParams>(),
        field("title", &CreateIssueParams::title, "Issue title."),
        field("body", &CreateIssueParams::body, "Issue body (markdown)."),
        field("assignees", &CreateIssueParams::assignees, "Assignee logins."),
        field("labels", &CreateIssueParams::labels,
              "Label names to apply (resolved to ids; unknown names are dropped)."),
        field("milestone", &CreateIssueParams::milestone, "Milestone id."));
};

// Has no labels field, so this tool never changes an issue's labels.
struct EditIssueParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::optional<std::string> title, body, state;
    std::optional<std::vector<std::string>> assignees;
    std::optional<std::int64_t> milestone;
    static constexpr auto fields = record("EditIssueParams",
        repo_scope<EditIssueParams>(),
        field("index", &EditIssueParams::index, texts::records::issue_index),
        field("title", &EditIssueParams::title, "New title; unset leaves it unchanged."),
        field("body", &EditIssueParams::body, "New body; unset leaves it unchanged."),
        field("state", &EditIssueParams::state, "New state (`open` or `closed`); unset leaves it unchanged."),
        field("assignees", &EditIssueParams::assignees, "Replacement assignee logins; unset leaves them unchanged."),
        field("milestone", &EditIssueParams::milestone, "New milestone id; unset leaves it unchanged."));
};

// Sends the query once and answers with that single page.
ToolResult list_issues(const ForgejoServer& s, const ListIssuesParams& p) {
    auto client = s.api();
    return answer(client, forgejo::op::issueListIssues, p.query());
}

ToolResult list_all_issues(const ForgejoServer& s, const ListIssuesParams& p) {
    auto client = s.api();
    // `pages` follows pagination with the same query, and the collected result is answered as a
    // whole.
    return answer(pages(client, forgejo::op::issueListIssues, p.query()));
}

ToolResult get_issue(const ForgejoServer& s, const IssueParams& p) {
    return answer(s.api(), forgejo::op::issueGetIssue, p);
}

ToolResult create_issue(const ForgejoServer& s, const CreateIssueParams& p) {
    auto client = s.api();
    // `labels` is kept out of the generated body. The body gets a `labels` key only when
    // `maybe_label_names_to_ids` returns a value.
    RequestParts parts = request_parts(forgejo::op::issueCreateIssue, p, {unsent("labels")});
    if (auto ids = kel_core::maybe_label_names_to_ids(client, p.owner, p.repo, p.labels)) parts.body["labels"] = *ids;
    return answer(client, forgejo::op::issueCreateIssue, std::move(parts));
}

// Only set fields go into the body, per the field descriptions.
ToolResult edit_issue(const ForgejoServer& s, const EditIssueParams& p) {
    return answer(s.api(), forgejo::op::issueEditIssue, p);
}

}  // namespace

// Listing and reading are read tier; creation and editing are edit tier.
void add_issues_tools(ToolSet& tools) {
    tools.add("list_issues", Tier::read,
              "List one page of issues in a repository. Filters: `state` (open|closed|all, default open), `labels`, "
              "`milestones`, `assignee`.",
              list_issues);
    tools.add("list_all_issues", Tier::read,
              "List every issue in a repository, following pagination. Filters: `state` (open|closed|all, default "
              "open), `labels`, `milestones`, `assignee`.",
              list_all_issues);
    tools.add("get_issue", Tier::read, "Fetch a single issue by its number within a repository.", get_issue);
    tools.add("create_issue", Tier::edit, "Create a new issue. EDIT tier. Label names are resolved to ids.",
              create_issue);
    tools.add("edit_issue", Tier::edit, "Edit an issue. EDIT tier. Only the fields you set change.", edit_issue);
}

}  // namespace tarnwick::server
