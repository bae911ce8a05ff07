// The one list of tools in registration order, and the registry built from the areas that exist.
#include "server/tools/areas.hpp"

#include <array>

namespace tarnwick::server {

namespace {
// All 158 slots are filled. A name beyond 158 fails to compile, while a shorter list would leave
// empty trailing names, so the size changes with the list. Each area's names sit together, and
// within an area, reads mostly come before writes and deletions. In the actions block, for
// example, lists and gets lead, creates, updates and dispatch follow, and deletions come last.
constexpr std::array<std::string_view, 158> order = {
    "whoami",
    "get_repo",
    "list_issues",
    "list_all_issues",
    "get_issue",
    "create_issue",
    "edit_issue",
    "list_issue_comments",
    "create_issue_comment",
    "edit_issue_comment",
    "get_issue_templates",
    "get_issue_config",
    "set_issue_labels",
    "list_issue_attachments",
    "add_issue_attachment",
    "download_issue_attachment",
    "delete_issue_attachment",
    "get_pull_request",
    "get_pull_request_by_base_head",
    "find_pull_request_by_branch",
    "list_pull_request_files",
    "list_pull_request_commits",
    "compare_refs",
    "get_pull_request_diff",
    "list_pull_request_reviews",
    "get_pull_request_review_comments",
    "get_pull_request_commit_statuses",
    "get_pull_request_template",
    "create_pull_request",
    "merge_pull_request",
    "edit_repo",
    "create_org_repo",
    "create_user_repo",
    "fork_repo",
    "migrate_repo",
    "delete_repo",
    "star_repo",
    "unstar_repo",
    "list_repo_contents",
    "get_raw_file",
    "list_repo_labels",
    "create_repo_label",
    "edit_repo_label",
    "delete_repo_label",
    "list_deploy_keys",
    "get_deploy_key",
    "create_deploy_key",
    "delete_deploy_key",
    "list_branch_protections",
    "get_branch_protection",
    "create_branch_protection",
    "edit_branch_protection",
    "delete_branch_protection",
    "list_collaborators",
    "get_collaborator_permission",
    "add_collaborator",
    "remove_collaborator",
    "list_hooks",
    "get_hook",
    "create_hook",
    "edit_hook",
    "test_hook",
    "delete_hook",
    "list_releases",
    "get_release_by_tag",
    "find_release",
    "get_release_archive",
    "download_release_attachment",
    "create_release",
    "edit_release",
    "create_release_attachment",
    "delete_release",
    "delete_release_by_tag",
    "delete_release_attachment",
    "list_tags",
    "get_tag",
    "create_tag",
    "delete_tag",
    "list_packages",
    "get_package",
    "list_package_files",
    "delete_package",
    "list_orgs",
    "list_my_orgs",
    "get_org",
    "list_org_activity",
    "get_org_member_count",
    "get_org_team_count",
    "list_org_members",
    "list_org_public_members",
    "is_org_member",
    "is_org_public_member",
    "list_org_repos",
    "list_org_labels",
    "create_org",
    "edit_org",
    "conceal_org_member",
    "create_org_label",
    "edit_org_label",
    "delete_org_label",
    "list_teams",
    "list_team_repos",
    "list_team_members",
    "create_team",
    "edit_team",
    "add_team_repo",
    "add_team_member",
    "delete_team",
    "remove_team_repo",
    "remove_team_member",
    "search_users",
    "get_user",
    "list_user_following",
    "list_my_following",
    "list_user_followers",
    "list_my_followers",
    "list_user_starred",
    "list_my_starred",
    "list_user_repos",
    "list_my_repos",
    "list_user_orgs",
    "list_my_orgs_for_user",
    "list_user_activity",
    "list_my_ssh_keys",
    "get_ssh_key",
    "list_my_gpg_keys",
    "get_gpg_key",
    "get_gpg_verification_token",
    "follow_user",
    "unfollow_user",
    "block_user",
    "unblock_user",
    "update_user_settings",
    "add_email",
    "upload_ssh_key",
    "upload_gpg_key",
    "verify_gpg_key",
    "delete_email",
    "delete_ssh_key",
    "delete_gpg_key",
    "list_action_tasks",
    "list_repo_variables",
    "get_repo_variable",
    "list_org_variables",
    "get_org_variable",
    "list_repo_secrets",
    "create_repo_variable",
    "update_repo_variable",
    "create_org_variable",
    "update_org_variable",
    "create_repo_secret",
    "dispatch_workflow",
    "delete_repo_variable",
    "delete_org_variable",
    "delete_repo_secret",
    "list_wiki_pages",
    "get_wiki_page",
    "get_wiki_repo",
};
}  // namespace

// The span views a namespace-scope array with static storage, so it stays valid for the whole
// program. It holds every name in the list, including those of areas the build leaves out.
std::span<const std::string_view> registration_order() { return order; }

// The build defines TARNWICK_TOOLS_<area> for each tools/<area>.cpp present.
ToolSet built_tools() {
    // Starts empty; if no area macro is defined, the registry gets an empty set. Areas are added
    // here in a fixed area order, which need not match the name order. The Registry places tools
    // by registration_order, not by the order they were added.
    ToolSet tools;
#ifdef TARNWICK_TOOLS_repos
    // Each area function is compiled and called only when its macro is set, so a build without
    // that area's file never references the function.
    add_repos_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_contents
    add_contents_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_tags
    add_tags_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_wiki
    add_wiki_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_issues
    add_issues_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_comments
    add_comments_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_labels
    add_labels_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_templates
    add_templates_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_attachments
    add_attachments_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_pulls
    add_pulls_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_statuses
    add_statuses_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_releases
    add_releases_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_packages
    add_packages_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_orgs
    add_orgs_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_teams
    add_teams_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_users
    add_users_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_keys
    add_keys_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_repo_admin
    add_repo_admin_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_hooks
    add_hooks_tools(tools);
#endif
#ifdef TARNWICK_TOOLS_actions
    // Actions adds its fifteen tools last, yet they sit near the end of the order before the wiki
    // tools, whose area is added fourth.
    add_actions_tools(tools);
#endif
    // Returned by value to the caller, which here is tool_router.
    return tools;
}

// Each call builds a fresh ToolSet and a new Registry from it together with the full order. The
// shared_ptr is to const, so the registry is not changed after construction.
std::shared_ptr<const Registry> ForgejoServer::tool_router() {
    return std::make_shared<const Registry>(built_tools(), registration_order());
}

}  // namespace tarnwick::server
