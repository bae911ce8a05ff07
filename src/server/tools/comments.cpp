// The comments of one issue: listed within an optional window of update times, added, edited by comment id.
#include <string>

#include "server/tools/areas.hpp"
#include "support/time/time.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// `since` and `before` go through `timestamp` before they reach the query, so both are checked and
// rewritten.
struct ListIssueCommentsParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::optional<std::string> since, before;
    static constexpr auto fields = record("ListIssueCommentsParams",
        repo_scope<ListIssueCommentsParams>(),
        field("index", &ListIssueCommentsParams::index, texts::records::issue_index),
        field("since", &ListIssueCommentsParams::since, "Only comments updated since this RFC 3339 timestamp."),
        field("before", &ListIssueCommentsParams::before, "Only comments updated before this RFC 3339 timestamp."));
};

// Posts to the issue numbered `index`; `body` is required.
struct CreateIssueCommentParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::string body;
    static constexpr auto fields = record("CreateIssueCommentParams",
        repo_scope<CreateIssueCommentParams>(),
        field("index", &CreateIssueCommentParams::index, texts::records::issue_index),
        field("body", &CreateIssueCommentParams::body, "Comment body (markdown)."));
};

// Addressed by comment id alone, with no issue number.
struct EditIssueCommentParams {
    std::string owner, repo;
    std::int64_t id = 0;
    std::string body;
    static constexpr auto fields = record("EditIssueCommentParams",
        repo_scope<EditIssueCommentParams>(),
        field("id", &EditIssueCommentParams::id, "Comment id (not the issue number)."),
        field("body", &EditIssueCommentParams::body, "Replacement comment body (markdown)."));
};

// The timestamp written back in its own offset; the refusal does not say which argument it was.
std::optional<std::string> timestamp(const std::optional<std::string>& value) {
    // An unset argument passes through as nullopt without parsing.
    if (!value) return std::nullopt;
    // Any text that fails to parse ends the call with `invalid_request`, and the parser's fault
    // text is appended to the message.
    const time::DateTimeParse parsed = time::parse_rfc3339_or_fault(*value);
    if (!parsed.time) throw Error(rpc_code::invalid_request, "invalid RFC 3339 timestamp: " + parsed.fault);
    // The text sent is the formatter's output, not the caller's spelling of the same instant.
    return time::format_rfc3339(*parsed.time);
}

ToolResult list_issue_comments(const ForgejoServer& s, const ListIssueCommentsParams& p) {
    auto client = s.api();
    // The query values from `request_parts` for `since` and `before` are replaced by the rewritten
    // ones.
    RequestParts parts = request_parts(forgejo::op::issueGetComments, p);
    // `since` is checked first, so a bad `since` is refused before `before` is parsed.
    parts.set_query("since", timestamp(p.since));
    parts.set_query("before", timestamp(p.before));
    return answer(client, forgejo::op::issueGetComments, std::move(parts));
}

ToolResult create_issue_comment(const ForgejoServer& s, const CreateIssueCommentParams& p) {
    return answer(s.api(), forgejo::op::issueCreateComment, p);
}

// Forgejo answers 200 with the comment or 204 without one; the latter renders as "null".
ToolResult edit_issue_comment(const ForgejoServer& s, const EditIssueCommentParams& p) {
    return answer(s.api(), forgejo::op::issueEditComment, p);
}

}  // namespace

// Listing is read tier; adding and editing are edit tier.
void add_comments_tools(ToolSet& tools) {
    tools.add("list_issue_comments", Tier::read,
              "List the comments on an issue. Optional `since`/`before` are RFC 3339 timestamps.",
              list_issue_comments);
    tools.add("create_issue_comment", Tier::edit, "Add a comment to an issue. EDIT tier.", create_issue_comment);
    tools.add("edit_issue_comment", Tier::edit,
              "Edit an issue comment by its comment id (not the issue number). EDIT tier.", edit_issue_comment);
}

}  // namespace tarnwick::server
