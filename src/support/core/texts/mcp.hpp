// What the server says about itself in its answer to "initialize", and the session's own texts.
#pragma once
#include <string_view>

namespace tarnwick::texts {
inline constexpr std::string_view server_name = "tarnwick";
inline constexpr std::string_view latest_protocol_version = "2025-11-25";

// One line, eleven sentences: what the server does, the three tiers and their tools, how to grant them.
inline constexpr std::string_view instructions =
    "Forgejo operations for the host set by FORGEJO_HOST. Credentials are read from the kel CLI's "
    "keys.json. Read tools: whoami, get_repo, list_issues, list_all_issues, get_issue, "
    "list_issue_comments, get_issue_templates, get_issue_config, list_issue_attachments, "
    "download_issue_attachment, get_pull_request, get_pull_request_by_base_head, "
    "find_pull_request_by_branch, list_pull_request_files, list_pull_request_commits, compare_refs, "
    "get_pull_request_diff, list_pull_request_reviews, get_pull_request_review_comments, "
    "get_pull_request_commit_statuses, get_pull_request_template, list_repo_contents, get_raw_file, "
    "list_repo_labels, list_deploy_keys, get_deploy_key, list_branch_protections, get_branch_protection, "
    "list_collaborators, get_collaborator_permission, list_hooks, get_hook, list_releases, "
    "get_release_by_tag, find_release, get_release_archive, download_release_attachment, list_tags, "
    "get_tag, list_packages, get_package, list_package_files, list_orgs, list_my_orgs, get_org, "
    "list_org_activity, get_org_member_count, get_org_team_count, list_org_members, "
    "list_org_public_members, is_org_member, is_org_public_member, list_org_repos, list_org_labels, "
    "list_teams, list_team_repos, list_team_members, search_users, get_user, list_user_following, "
    "list_my_following, list_user_followers, list_my_followers, list_user_starred, list_my_starred, "
    "list_user_repos, list_my_repos, list_user_orgs, list_my_orgs_for_user, list_user_activity, "
    "list_my_ssh_keys, get_ssh_key, list_my_gpg_keys, get_gpg_key, get_gpg_verification_token, "
    "list_action_tasks, list_repo_variables, get_repo_variable, list_org_variables, get_org_variable, "
    "list_repo_secrets, list_wiki_pages, get_wiki_page, get_wiki_repo. EDIT-tier tools: create_issue, "
    "edit_issue, create_issue_comment, edit_issue_comment, set_issue_labels, add_issue_attachment, "
    "create_pull_request, merge_pull_request, edit_repo, create_org_repo, create_user_repo, fork_repo, "
    "migrate_repo, star_repo, unstar_repo, create_repo_label, edit_repo_label, create_deploy_key, "
    "create_branch_protection, edit_branch_protection, add_collaborator, create_hook, edit_hook, "
    "test_hook, create_release, edit_release, create_release_attachment, create_tag, create_org, "
    "edit_org, conceal_org_member, create_org_label, edit_org_label, create_team, edit_team, "
    "add_team_repo, add_team_member, follow_user, unfollow_user, block_user, unblock_user, "
    "update_user_settings, add_email, upload_ssh_key, upload_gpg_key, verify_gpg_key, "
    "create_repo_variable, update_repo_variable, create_org_variable, update_org_variable, "
    "create_repo_secret, dispatch_workflow. DELETE-tier tools: delete_repo, delete_repo_label, "
    "delete_issue_attachment, delete_deploy_key, delete_branch_protection, remove_collaborator, "
    "delete_hook, delete_release, delete_release_by_tag, delete_release_attachment, delete_tag, "
    "delete_package, delete_org_label, delete_team, remove_team_repo, remove_team_member, delete_email, "
    "delete_ssh_key, delete_gpg_key, delete_repo_variable, delete_org_variable, delete_repo_secret. "
    "Action secrets are write-only by design: list_repo_secrets returns names only, and there is no "
    "get-secret-value tool because the Forgejo API never exposes secret values. The get_release_archive, "
    "download_release_attachment, and download_issue_attachment tools write bytes to a local file (set "
    "dest_path, or a temp file) and return { path, bytes, filename } rather than streaming bytes through "
    "the text channel; the path is only useful when the server shares a filesystem with the caller (stdio "
    "transport). Write access is default-deny across three tiers: READ (always on), EDIT "
    "(create/edit/update/merge), and DELETE (delete/remove/revoke). Grant EDIT with --allow-edit (env "
    "MCP_ALLOW_EDIT=1), DELETE with --allow-delete (env MCP_ALLOW_DELETE=1), or both with the master "
    "--allow-global-write (env MCP_ALLOW_GLOBAL_WRITE=1). Gated tools stay visible in tools/list and "
    "return an error naming the flag to set when their tier is disabled. On the HTTP transport the bearer "
    "token gates access, so granting write tiers widens the blast radius of a leaked token.";

inline constexpr std::string_view init_stdin_closed = "connection closed: initialize request";
inline constexpr std::string_view init_initialized_missing = "connection closed: initialized notification";
inline constexpr std::string_view parse_error = "Parse error";
inline constexpr std::string_view invalid_request = "Invalid Request";
// Said for a message over limits::max_message_bytes, on either transport (JSON-RPC -32600, id null).
inline constexpr std::string_view message_too_large = "message too large: the limit is 128 MiB (134217728 bytes)";
inline constexpr std::string_view client_initialized = "client initialized";
// The answer (JSON-RPC -32600) to "tools/list" and "tools/call" before the session's first "initialize".
inline constexpr std::string_view initialize_first = "the session is not initialized: send initialize first";
// The debug line for a notification (field: method) or a response that came before the first "initialize".
inline constexpr std::string_view ignored_before_initialize = "ignored a message before initialize";
// Said for a tool call past limits::max_waiting_calls (JSON-RPC -32603 over stdio; HTTP's 503 ends with it).
inline constexpr std::string_view session_busy = "64 tool calls of this session wait for their answer";
// The answer (JSON-RPC -32603) to a tool call that had not started when the server began to shut down.
inline constexpr std::string_view shutting_down = "the server is shutting down: this tool call was not started";

// The tool-call pool's debug line at start (fields: threads, session_share, further_threads).
inline constexpr std::string_view pool_size = "tool-call pool";
// The tool-call pool's warning when a piece of work lets an exception escape (field: error).
inline constexpr std::string_view pool_log_target = "tarnwick::mcp";
inline constexpr std::string_view work_failed = "a tool call's work failed outside the call; serving on";
// The system would not give the watcher of standard input a thread (a limit on tasks); the cause follows.
inline constexpr std::string_view watcher_not_started = "cannot start a thread to watch standard input";
// Said once per process (field: error) when no thread can be started for a tool call; the call's answer
// (JSON-RPC -32603) is the system's error.
inline constexpr std::string_view no_thread_for_call =
    "a tool call got no thread to run on, and is answered with the system's error";
// The answer (JSON-RPC -32603) to a call that failed with something that is not an exception type.
inline constexpr std::string_view call_failed = "the tool call failed";
}  // namespace tarnwick::texts
