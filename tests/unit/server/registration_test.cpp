// The product registry against the one list of tools: every registered tool sits in its row (position,
// tier, record), nothing unknown is registered, and every row not registered is named as still to build.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/forgejo_server.hpp"
#include "server/registry.hpp"
#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

// One tool in the list: number is its 1-based position, tier is the tier it must register with,
// and record is the title of its parameter record.
struct Row {
    int number;
    std::string_view name;
    Tier tier;
    // When not empty, this must equal both the entry's record and the "title" of its input schema.
    std::string_view record;  // empty: no parameters
};

// All 158 tools in registration order; the first test checks that each number equals its index
// plus one.
const Row rows[] = {
    {1, "whoami", Tier::read, ""},
    {2, "get_repo", Tier::read, "RepoParams"},
    {3, "list_issues", Tier::read, "ListIssuesParams"},
    {4, "list_all_issues", Tier::read, "ListIssuesParams"},
    {5, "get_issue", Tier::read, "IssueParams"},
    {6, "create_issue", Tier::edit, "CreateIssueParams"},
    {7, "edit_issue", Tier::edit, "EditIssueParams"},
    {8, "list_issue_comments", Tier::read, "ListIssueCommentsParams"},
    {9, "create_issue_comment", Tier::edit, "CreateIssueCommentParams"},
    {10, "edit_issue_comment", Tier::edit, "EditIssueCommentParams"},
    {11, "get_issue_templates", Tier::read, "RepoParams"},
    {12, "get_issue_config", Tier::read, "RepoParams"},
    {13, "set_issue_labels", Tier::edit, "SetIssueLabelsParams"},
    {14, "list_issue_attachments", Tier::read, "IssueParams"},
    {15, "add_issue_attachment", Tier::edit, "AddIssueAttachmentParams"},
    {16, "download_issue_attachment", Tier::read, "DownloadIssueAttachmentParams"},
    {17, "delete_issue_attachment", Tier::delete_, "DeleteIssueAttachmentParams"},
    {18, "get_pull_request", Tier::read, "PullRequestParams"},
    {19, "get_pull_request_by_base_head", Tier::read, "PullRequestByBaseHeadParams"},
    {20, "find_pull_request_by_branch", Tier::read, "FindPullRequestParams"},
    {21, "list_pull_request_files", Tier::read, "PullRequestParams"},
    {22, "list_pull_request_commits", Tier::read, "PullRequestParams"},
    {23, "compare_refs", Tier::read, "CompareRefsParams"},
    {24, "get_pull_request_diff", Tier::read, "PullRequestDiffParams"},
    {25, "list_pull_request_reviews", Tier::read, "PullRequestParams"},
    {26, "get_pull_request_review_comments", Tier::read, "PullRequestReviewCommentsParams"},
    {27, "get_pull_request_commit_statuses", Tier::read, "PullRequestStatusesParams"},
    {28, "get_pull_request_template", Tier::read, "RepoParams"},
    {29, "create_pull_request", Tier::edit, "CreatePullRequestParams"},
    {30, "merge_pull_request", Tier::edit, "MergePullRequestParams"},
    {31, "edit_repo", Tier::edit, "EditRepoParams"},
    {32, "create_org_repo", Tier::edit, "CreateRepoParams"},
    {33, "create_user_repo", Tier::edit, "CreateRepoParams"},
    {34, "fork_repo", Tier::edit, "ForkRepoParams"},
    {35, "migrate_repo", Tier::edit, "MigrateRepoParams"},
    {36, "delete_repo", Tier::delete_, "RepoParams"},
    {37, "star_repo", Tier::edit, "RepoParams"},
    {38, "unstar_repo", Tier::edit, "RepoParams"},
    {39, "list_repo_contents", Tier::read, "RepoContentsParams"},
    {40, "get_raw_file", Tier::read, "RawFileParams"},
    {41, "list_repo_labels", Tier::read, "RepoParams"},
    {42, "create_repo_label", Tier::edit, "CreateLabelParams"},
    {43, "edit_repo_label", Tier::edit, "EditLabelParams"},
    {44, "delete_repo_label", Tier::delete_, "LabelIdParams"},
    {45, "list_deploy_keys", Tier::read, "RepoParams"},
    {46, "get_deploy_key", Tier::read, "DeployKeyIdParams"},
    {47, "create_deploy_key", Tier::edit, "CreateDeployKeyParams"},
    {48, "delete_deploy_key", Tier::delete_, "DeployKeyIdParams"},
    {49, "list_branch_protections", Tier::read, "RepoParams"},
    {50, "get_branch_protection", Tier::read, "BranchProtectionNameParams"},
    {51, "create_branch_protection", Tier::edit, "CreateBranchProtectionParams"},
    {52, "edit_branch_protection", Tier::edit, "EditBranchProtectionParams"},
    {53, "delete_branch_protection", Tier::delete_, "BranchProtectionNameParams"},
    {54, "list_collaborators", Tier::read, "RepoParams"},
    {55, "get_collaborator_permission", Tier::read, "CollaboratorParams"},
    {56, "add_collaborator", Tier::edit, "AddCollaboratorParams"},
    {57, "remove_collaborator", Tier::delete_, "CollaboratorParams"},
    {58, "list_hooks", Tier::read, "RepoParams"},
    {59, "get_hook", Tier::read, "HookIdParams"},
    {60, "create_hook", Tier::edit, "CreateHookParams"},
    {61, "edit_hook", Tier::edit, "EditHookParams"},
    {62, "test_hook", Tier::edit, "TestHookParams"},
    {63, "delete_hook", Tier::delete_, "HookIdParams"},
    {64, "list_releases", Tier::read, "ListReleasesParams"},
    {65, "get_release_by_tag", Tier::read, "ReleaseTagParams"},
    {66, "find_release", Tier::read, "FindReleaseParams"},
    {67, "get_release_archive", Tier::read, "GetReleaseArchiveParams"},
    {68, "download_release_attachment", Tier::read, "DownloadReleaseAttachmentParams"},
    {69, "create_release", Tier::edit, "CreateReleaseParams"},
    {70, "edit_release", Tier::edit, "EditReleaseParams"},
    {71, "create_release_attachment", Tier::edit, "CreateReleaseAttachmentParams"},
    {72, "delete_release", Tier::delete_, "ReleaseIdParams"},
    {73, "delete_release_by_tag", Tier::delete_, "ReleaseTagParams"},
    {74, "delete_release_attachment", Tier::delete_, "DeleteReleaseAttachmentParams"},
    {75, "list_tags", Tier::read, "ListTagsParams"},
    {76, "get_tag", Tier::read, "TagNameParams"},
    {77, "create_tag", Tier::edit, "CreateTagParams"},
    {78, "delete_tag", Tier::delete_, "TagNameParams"},
    {79, "list_packages", Tier::read, "ListPackagesParams"},
    {80, "get_package", Tier::read, "PackageParams"},
    {81, "list_package_files", Tier::read, "PackageParams"},
    {82, "delete_package", Tier::delete_, "PackageParams"},
    {83, "list_orgs", Tier::read, "PageParams"},
    {84, "list_my_orgs", Tier::read, ""},
    {85, "get_org", Tier::read, "OrgNameParams"},
    {86, "list_org_activity", Tier::read, "OrgActivityParams"},
    {87, "get_org_member_count", Tier::read, "OrgNameParams"},
    {88, "get_org_team_count", Tier::read, "OrgNameParams"},
    {89, "list_org_members", Tier::read, "OrgPageParams"},
    {90, "list_org_public_members", Tier::read, "OrgPageParams"},
    {91, "is_org_member", Tier::read, "OrgMemberParams"},
    {92, "is_org_public_member", Tier::read, "OrgMemberParams"},
    {93, "list_org_repos", Tier::read, "OrgPageParams"},
    {94, "list_org_labels", Tier::read, "OrgNameParams"},
    {95, "create_org", Tier::edit, "CreateOrgParams"},
    {96, "edit_org", Tier::edit, "EditOrgParams"},
    {97, "conceal_org_member", Tier::edit, "OrgMemberParams"},
    {98, "create_org_label", Tier::edit, "CreateOrgLabelParams"},
    {99, "edit_org_label", Tier::edit, "EditOrgLabelParams"},
    {100, "delete_org_label", Tier::delete_, "OrgLabelIdParams"},
    {101, "list_teams", Tier::read, "OrgNameParams"},
    {102, "list_team_repos", Tier::read, "TeamPageParams"},
    {103, "list_team_members", Tier::read, "TeamPageParams"},
    {104, "create_team", Tier::edit, "CreateTeamParams"},
    {105, "edit_team", Tier::edit, "EditTeamParams"},
    {106, "add_team_repo", Tier::edit, "TeamRepoParams"},
    {107, "add_team_member", Tier::edit, "TeamMemberParams"},
    {108, "delete_team", Tier::delete_, "TeamIdParams"},
    {109, "remove_team_repo", Tier::delete_, "TeamRepoParams"},
    {110, "remove_team_member", Tier::delete_, "TeamMemberParams"},
    {111, "search_users", Tier::read, "SearchUsersParams"},
    {112, "get_user", Tier::read, "UserNameParams"},
    {113, "list_user_following", Tier::read, "UserNameParams"},
    {114, "list_my_following", Tier::read, ""},
    {115, "list_user_followers", Tier::read, "UserNameParams"},
    {116, "list_my_followers", Tier::read, ""},
    {117, "list_user_starred", Tier::read, "UserPageParams"},
    {118, "list_my_starred", Tier::read, "PageParams"},
    {119, "list_user_repos", Tier::read, "UserPageParams"},
    {120, "list_my_repos", Tier::read, "MyReposParams"},
    {121, "list_user_orgs", Tier::read, "UserNameParams"},
    {122, "list_my_orgs_for_user", Tier::read, ""},
    {123, "list_user_activity", Tier::read, "UserActivityParams"},
    {124, "list_my_ssh_keys", Tier::read, ""},
    {125, "get_ssh_key", Tier::read, "KeyIdParams"},
    {126, "list_my_gpg_keys", Tier::read, ""},
    {127, "get_gpg_key", Tier::read, "KeyIdParams"},
    {128, "get_gpg_verification_token", Tier::read, ""},
    {129, "follow_user", Tier::edit, "UserNameParams"},
    {130, "unfollow_user", Tier::edit, "UserNameParams"},
    {131, "block_user", Tier::edit, "UserNameParams"},
    {132, "unblock_user", Tier::edit, "UserNameParams"},
    {133, "update_user_settings", Tier::edit, "UpdateUserSettingsParams"},
    {134, "add_email", Tier::edit, "EmailsParams"},
    {135, "upload_ssh_key", Tier::edit, "UploadSshKeyParams"},
    {136, "upload_gpg_key", Tier::edit, "UploadGpgKeyParams"},
    {137, "verify_gpg_key", Tier::edit, "VerifyGpgKeyParams"},
    {138, "delete_email", Tier::delete_, "EmailsParams"},
    {139, "delete_ssh_key", Tier::delete_, "KeyIdParams"},
    {140, "delete_gpg_key", Tier::delete_, "KeyIdParams"},
    {141, "list_action_tasks", Tier::read, "ListActionTasksParams"},
    {142, "list_repo_variables", Tier::read, "RepoParams"},
    {143, "get_repo_variable", Tier::read, "RepoVariableNameParams"},
    {144, "list_org_variables", Tier::read, "OrgNameParams"},
    {145, "get_org_variable", Tier::read, "OrgVariableNameParams"},
    {146, "list_repo_secrets", Tier::read, "RepoParams"},
    {147, "create_repo_variable", Tier::edit, "WriteRepoVariableParams"},
    {148, "update_repo_variable", Tier::edit, "WriteRepoVariableParams"},
    {149, "create_org_variable", Tier::edit, "WriteOrgVariableParams"},
    {150, "update_org_variable", Tier::edit, "WriteOrgVariableParams"},
    {151, "create_repo_secret", Tier::edit, "CreateRepoSecretParams"},
    {152, "dispatch_workflow", Tier::edit, "DispatchWorkflowParams"},
    {153, "delete_repo_variable", Tier::delete_, "RepoVariableNameParams"},
    {154, "delete_org_variable", Tier::delete_, "OrgVariableNameParams"},
    {155, "delete_repo_secret", Tier::delete_, "RepoSecretNameParams"},
    {156, "list_wiki_pages", Tier::read, "RepoParams"},
    {157, "get_wiki_page", Tier::read, "WikiPageParams"},
    {158, "get_wiki_repo", Tier::read, "RepoParams"},
};

// Rows whose area has not registered them yet; an area that adds its tools removes them here.
const std::set<std::string_view> still_to_build = {
};

// True only when every char lies in 0x20..0x7e. Newlines, tabs, DEL and every byte of a multibyte
// UTF-8 character fail, whether char is signed or not. An empty string passes.
bool one_line_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

TEST(Registration, TheListHoldsEveryToolOnceWithItsTierCounts) {
    // Asserted, so a list of the wrong length stops here before the counts below are compared.
    ASSERT_EQ(std::size(rows), 158u);
    std::set<std::string_view> names;
    // Indexed by each tier's integer value. The three expected totals below, 84 + 52 + 22, add up
    // to the 158 rows.
    int count[3] = {};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].number, static_cast<int>(i) + 1);
        // insert reports false for a name already seen, so a duplicate fails here.
        EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
        const std::string_view name = rows[i].name;
        // Names must be 6 to 32 characters of lowercase letters and underscores; "whoami", at 6
        // characters, is the shortest allowed length.
        EXPECT_TRUE(name.size() >= 6 && name.size() <= 32 &&
                    std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            << name;
        ++count[static_cast<int>(rows[i].tier)];
    }
    EXPECT_EQ(count[0], 84);
    EXPECT_EQ(count[1], 52);
    EXPECT_EQ(count[2], 22);
    // Every name left to build must name a tool of the list.
    for (std::string_view name : still_to_build) EXPECT_TRUE(names.count(name)) << name << " is no tool of the list";
}

// registration_order must name every row, in the same order, with nothing missing or added.
TEST(Registration, ProductOrderIsTheListOrder) {
    const auto order = registration_order();
    ASSERT_EQ(order.size(), std::size(rows));
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], rows[i].name) << "row " << i + 1;
}

// Each registered entry is checked against its row, and each row not registered must be listed in
// still_to_build.
TEST(Registration, EveryRegisteredToolMatchesItsRow) {
    const auto registry = ForgejoServer::tool_router();
    int last_number = 0;
    std::set<std::string_view> registered;
    for (const ToolEntry& entry : registry->entries()) {
        // Rows are looked up by name with a linear search, so entries may skip rows but must not
        // name tools outside the list.
        const Row* row = std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return r.name == entry.name; });
        // Asserted, because the row is dereferenced below.
        ASSERT_NE(row, std::end(rows)) << entry.name << " is not in the list";
        registered.insert(row->name);
        // Row numbers must rise strictly, so registering out of order or twice fails, while
        // skipped rows are allowed.
        EXPECT_GT(row->number, last_number) << entry.name << " is out of registration order";
        last_number = row->number;
        EXPECT_EQ(entry.tier, row->tier) << entry.name;
        EXPECT_EQ(entry.record, row->record) << entry.name;
        // A tool without parameters must use empty_schema(); any other tool's schema title must
        // equal its record name.
        if (row->record.empty()) {
            EXPECT_EQ(*entry.input_schema, empty_schema()) << entry.name;
        } else {
            EXPECT_EQ((*entry.input_schema)["title"], row->record) << entry.name;
        }
        // Descriptions are a single printable ASCII line of 24 to 378 characters.
        EXPECT_TRUE(one_line_ascii(entry.description)) << entry.name;
        EXPECT_GE(entry.description.size(), 24u) << entry.name;
        EXPECT_LE(entry.description.size(), 378u) << entry.name;
        // The tier marker must appear exactly when it applies: "EDIT tier." for edit tools,
        // "DELETE tier." for delete tools, and neither for read tools.
        const bool says_edit = entry.description.find("EDIT tier.") != std::string::npos;
        const bool says_delete = entry.description.find("DELETE tier.") != std::string::npos;
        EXPECT_EQ(says_edit, row->tier == Tier::edit) << entry.name;
        EXPECT_EQ(says_delete, row->tier == Tier::delete_) << entry.name;
        // A tool that is registered cannot also be listed as still to build.
        EXPECT_FALSE(still_to_build.count(row->name)) << entry.name << " is built: remove it from still_to_build";
    }
    // With still_to_build empty, every one of the 158 rows must be registered.
    for (const Row& row : rows) {
        if (!registered.count(row.name)) {
            EXPECT_TRUE(still_to_build.count(row.name)) << row.name << " is neither registered nor still to build";
        }
    }
}

// EXPECT_EQ compares the schema pointers themselves, so tools that name the same record must share
// one schema object, not just equal copies.
TEST(Registration, RecordsSharedByToolsShareOneSchema) {
    const auto registry = ForgejoServer::tool_router();
    for (const ToolEntry& a : registry->entries()) {
        for (const ToolEntry& b : registry->entries()) {
            // Every ordered pair is compared, including an entry with itself; tools without a
            // record are skipped.
            if (!a.record.empty() && a.record == b.record) {
                EXPECT_EQ(a.input_schema, b.input_schema) << a.name << " and " << b.name;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::server
