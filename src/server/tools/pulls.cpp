// Pull requests: lookup by number, by base and head, by head branch alone; comparison of two refs; changed
// files, commits, reviews and review comments; the raw diff or patch; creation and merging.
#include <algorithm>
#include <array>
#include <string>

#include "kel-core/src/issues.hpp"
#include "kel-core/src/prs.hpp"
#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Shared by every record that takes a pull-request number, so the wording stays the same across
// tools.
constexpr std::string_view index_description = "Pull-request number within the repository.";

// Used by get_pull_request and by the three paged listings of files, commits and reviews.
struct PullRequestParams {
    std::string owner, repo;
    std::int64_t index = 0;
    static constexpr auto fields = record("PullRequestParams",
        repo_scope<PullRequestParams>(),
        field("index", &PullRequestParams::index, index_description));
};

struct PullRequestByBaseHeadParams {
    std::string owner, repo, base, head;
    static constexpr auto fields = record("PullRequestByBaseHeadParams",
        repo_scope<PullRequestByBaseHeadParams>(),
        field("base", &PullRequestByBaseHeadParams::base, "Base branch label."),
        field("head", &PullRequestByBaseHeadParams::head, "Head branch label."));
};

struct FindPullRequestParams {
    std::string owner, repo, head;
    static constexpr auto fields = record("FindPullRequestParams",
        repo_scope<FindPullRequestParams>(),
        field("head", &FindPullRequestParams::head, "Head branch name to search for an open PR from."));
};

// base and head travel together in one string, as in "main...feature", rather than as two fields.
struct CompareRefsParams {
    std::string owner, repo, basehead;
    static constexpr auto fields = record("CompareRefsParams",
        repo_scope<CompareRefsParams>(),
        field("basehead", &CompareRefsParams::basehead, "Comparison in `base...head` form."));
};

// review_id is sent under the operation's "id" parameter through the rename in
// get_pull_request_review_comments.
struct PullRequestReviewCommentsParams {
    std::string owner, repo;
    std::int64_t index = 0, review_id = 0;
    static constexpr auto fields = record("PullRequestReviewCommentsParams",
        repo_scope<PullRequestReviewCommentsParams>(),
        field("index", &PullRequestReviewCommentsParams::index, index_description),
        field("review_id", &PullRequestReviewCommentsParams::review_id, "Review id whose inline comments to fetch."));
};

// diff_type is sent as "diffType"; get_pull_request_diff fills in "diff" when it is unset.
struct PullRequestDiffParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::optional<std::string> diff_type;
    static constexpr auto fields = record("PullRequestDiffParams",
        repo_scope<PullRequestDiffParams>(),
        field("index", &PullRequestDiffParams::index, index_description),
        field("diff_type", &PullRequestDiffParams::diff_type, "`diff` or `patch`. Defaults to `diff`."));
};

// labels carries names, not ids. create_pull_request keeps them out of the automatic body and
// resolves them first.
struct CreatePullRequestParams {
    std::string owner, repo, title, head, base;
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> assignees, labels;
    std::optional<std::int64_t> milestone;
    static constexpr auto fields = record("CreatePullRequestParams",
        repo_scope<CreatePullRequestParams>(),
        field("title", &CreatePullRequestParams::title, "Pull-request title."),
        field("head", &CreatePullRequestParams::head, "Head branch (the source of the changes)."),
        field("base", &CreatePullRequestParams::base, "Base branch (the merge target)."),
        field("body", &CreatePullRequestParams::body, "Pull-request body (markdown)."),
        field("assignees", &CreatePullRequestParams::assignees, "Assignee logins."),
        field("labels", &CreatePullRequestParams::labels,
              "Label names to apply (resolved to ids; unknown names are dropped)."),
        field("milestone", &CreatePullRequestParams::milestone, "Milestone id."));
};

// style is sent as "Do" and message as "MergeMessageField"; both renames happen in
// merge_pull_request.
struct MergePullRequestParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::optional<std::string> style, message;
    static constexpr auto fields = record("MergePullRequestParams",
        repo_scope<MergePullRequestParams>(),
        field("index", &MergePullRequestParams::index, index_description),
        field("style", &MergePullRequestParams::style,
              "Merge style: `merge`, `rebase`, `rebase-merge`, `squash`,\n"
              "`fast-forward-only`, or `manually-merged`. Defaults to `merge`."),
        field("message", &MergePullRequestParams::message, "Optional merge commit message body."));
};

ToolResult get_pull_request(const ForgejoServer& s, const PullRequestParams& p) {
    return answer(s.api(), forgejo::op::repoGetPullRequest, p);
}

ToolResult get_pull_request_by_base_head(const ForgejoServer& s, const PullRequestByBaseHeadParams& p) {
    return answer(s.api(), forgejo::op::repoGetPullRequestByBaseHead, p);
}

// Handlers already run off the protocol workers, so the branch-by-branch search blocks this call only.
ToolResult find_pull_request_by_branch(const ForgejoServer& s, const FindPullRequestParams& p) {
    auto found = kel_core::find_pr_from_branch(s.api(), p.owner, p.repo, p.head);
    // With no match, the result is the literal text "null" rather than an error.
    return found ? json(*found) : ToolResult("null");
}

ToolResult list_pull_request_files(const ForgejoServer& s, const PullRequestParams& p) {
    return answer(pages(s.api(), forgejo::op::repoGetPullRequestFiles, p));
}

ToolResult list_pull_request_commits(const ForgejoServer& s, const PullRequestParams& p) {
    return answer(pages(s.api(), forgejo::op::repoGetPullRequestCommits, p));
}

ToolResult compare_refs(const ForgejoServer& s, const CompareRefsParams& p) {
    return answer(s.api(), forgejo::op::repoCompareDiff, p);
}

// The text exactly as Forgejo serves it; the kind is chosen before any credential is read.
ToolResult get_pull_request_diff(const ForgejoServer& s, const PullRequestDiffParams& p) {
    // A copy is taken so that the default kind can be filled in without touching the caller's
    // arguments.
    PullRequestDiffParams chosen = p;
    if (!p.diff_type) {
        chosen.diff_type = "diff";
    } else if (*p.diff_type != "diff" && *p.diff_type != "patch") {
        // Any value other than exactly "diff" or "patch" is refused before the client is obtained;
        // for example, "Diff" fails because the check is case-sensitive.
        throw Error(rpc_code::invalid_request, "diff_type must be `diff` or `patch`, got `" + *p.diff_type + "`");
    }
    auto reply = request(s.api(), forgejo::op::repoDownloadPullDiffOrPatch, chosen, {{"diff_type", "diffType"}});
    // Returns the reply body as it stands, without JSON wrapping.
    return std::move(reply.body);
}

ToolResult list_pull_request_reviews(const ForgejoServer& s, const PullRequestParams& p) {
    return answer(pages(s.api(), forgejo::op::repoListPullReviews, p));
}

ToolResult get_pull_request_review_comments(const ForgejoServer& s, const PullRequestReviewCommentsParams& p) {
    return answer(s.api(), forgejo::op::repoGetPullReviewComments, p, {{"review_id", "id"}});
}

ToolResult create_pull_request(const ForgejoServer& s, const CreatePullRequestParams& p) {
    auto client = s.api();
    RequestParts parts = request_parts(forgejo::op::repoCreatePullRequest, p, {unsent("labels")});
    // The labels key is written only when maybe_label_names_to_ids returns a value; otherwise the
    // body has no labels at all.
    if (auto ids = kel_core::maybe_label_names_to_ids(client, p.owner, p.repo, p.labels)) parts.body["labels"] = *ids;
    return answer(client, forgejo::op::repoCreatePullRequest, std::move(parts));
}

ToolResult merge_pull_request(const ForgejoServer& s, const MergePullRequestParams& p) {
    // The accepted merge styles; any other string is refused before a request is made.
    static constexpr std::array<std::string_view, 6> styles{"merge",  "rebase",          "rebase-merge",
                                                            "squash", "fast-forward-only", "manually-merged"};
    // A copy is taken so that "merge" can be filled in when no style is given.
    MergePullRequestParams chosen = p;
    if (!p.style) {
        chosen.style = "merge";
    } else if (std::find(styles.begin(), styles.end(), *p.style) == styles.end()) {
        throw Error(rpc_code::invalid_request, "unknown merge style `" + *p.style + "`");
    }
    request(s.api(), forgejo::op::repoMergePullRequest, chosen, {{"style", "Do"}, {"message", "MergeMessageField"}});
    // Only the index is echoed back; the chosen style is not part of the acknowledgement.
    return acknowledge(Outcome::merged, {{"index", p.index}});
}

}  // namespace

void add_pulls_tools(ToolSet& tools) {
    tools.add("get_pull_request", Tier::read, "Fetch a pull request by its number within a repository.",
              get_pull_request);
    tools.add("get_pull_request_by_base_head", Tier::read, "Fetch a pull request by its base and head branch labels.",
              get_pull_request_by_base_head);
    tools.add("find_pull_request_by_branch", Tier::read,
              "Find an open PR whose head is the given branch. Returns null if none.", find_pull_request_by_branch);
    tools.add("list_pull_request_files", Tier::read, "List every changed file in a pull request, following pagination.",
              list_pull_request_files);
    tools.add("list_pull_request_commits", Tier::read, "List every commit in a pull request, following pagination.",
              list_pull_request_commits);
    tools.add("compare_refs", Tier::read, "Compare two refs. `basehead` is the `base...head` form.", compare_refs);
    tools.add("get_pull_request_diff", Tier::read,
              "Download a pull request's raw diff or patch text. `diff_type` is `diff` (default) or `patch`. Returns "
              "the raw text, not JSON.",
              get_pull_request_diff);
    tools.add("list_pull_request_reviews", Tier::read, "List the reviews on a pull request, following pagination.",
              list_pull_request_reviews);
    tools.add("get_pull_request_review_comments", Tier::read,
              "Fetch the inline comments of a single pull-request review by review id.",
              get_pull_request_review_comments);
    tools.add("create_pull_request", Tier::edit, "Create a pull request. EDIT tier. Label names are resolved to ids.",
              create_pull_request);
    tools.add("merge_pull_request", Tier::edit,
              "Merge a pull request. EDIT tier. `style` is merge|rebase|rebase-merge|squash|fast-forward-only|"
              "manually-merged (default merge).",
              merge_pull_request);
}

}  // namespace tarnwick::server
