// What the repository tools say: their descriptions, their records' field descriptions and their refusals.
#pragma once
#include <string_view>

namespace tarnwick::texts::repo_tools {
// Read descriptions such as this name no tier; each write description below states EDIT tier or
// DELETE tier, the tier whose flag must be granted before the call runs.
inline constexpr std::string_view get_repo = "Fetch a repository's metadata by owner and name.";
inline constexpr std::string_view edit_repo = "Edit a repository's properties. EDIT tier. Only the fields you set change.";
inline constexpr std::string_view fork_repo = "Fork a repository. EDIT tier. Optional `name`/`organization` for the fork.";
// The only DELETE-tier tool here; unstar_repo, though it removes something, is EDIT tier.
inline constexpr std::string_view delete_repo = "Delete a repository. DELETE tier. This is irreversible.";
inline constexpr std::string_view star_repo = "Star a repository as the authenticated user. EDIT tier.";
inline constexpr std::string_view unstar_repo = "Remove the authenticated user's star from a repository. EDIT tier.";
// Requires org; the matching refusal text is org_required at the end of this namespace.
inline constexpr std::string_view create_org_repo =
    "Create a repository owned by an organization. EDIT tier. `org` is required.";
// Takes the same record as create_org_repo, but the authenticated user owns the repository, so org
// plays no part.
inline constexpr std::string_view create_user_repo = "Create a repository owned by the authenticated user. EDIT tier.";
inline constexpr std::string_view migrate_repo =
    "Migrate or mirror an external repository. EDIT tier. `clone_addr` and `repo_name` are required; set `mirror` "
    "to keep it synced.";
// States 50 per page, matching my_repos_page, whose text repeats records::page_of_50 word for
// word.
inline constexpr std::string_view list_my_repos =
    "List one page (50) of the authenticated user's repositories. `page` is 1-based; optional `order_by` sorts the "
    "results.";
inline constexpr std::string_view list_my_starred =
    "List one page (50) of the repos the authenticated user has starred. `page` is 1-based.";

// EditRepoParams
inline constexpr std::string_view edit_name = "New repository name; unset leaves it unchanged.";
inline constexpr std::string_view edit_description = "New description; unset leaves it unchanged.";
inline constexpr std::string_view edit_website = "New project website URL; unset leaves it unchanged.";
inline constexpr std::string_view edit_private =
    "`true` makes the repo private, `false` public; unset leaves it unchanged.";
inline constexpr std::string_view edit_archived = "`true` archives the repo; unset leaves it unchanged.";
inline constexpr std::string_view edit_default_branch = "New default branch; unset leaves it unchanged.";
inline constexpr std::string_view edit_has_issues = "Enable/disable the issues unit; unset leaves it unchanged.";
inline constexpr std::string_view edit_has_wiki = "Enable/disable the wiki unit; unset leaves it unchanged.";
inline constexpr std::string_view edit_has_pull_requests = "Enable/disable pull requests; unset leaves it unchanged.";

// ForkRepoParams
inline constexpr std::string_view fork_owner = "Source repository owner.";
inline constexpr std::string_view fork_repo_name = "Source repository name.";
// Both fork fields are optional; unset keeps the source's name and puts the fork under the
// authenticated user.
inline constexpr std::string_view fork_name = "Name for the fork; unset keeps the source name.";
inline constexpr std::string_view fork_organization = "Organization to fork into; unset forks onto the current user.";

// CreateRepoParams
inline constexpr std::string_view create_org = "Owning organization (for `create_org_repo`; ignored by `create_user_repo`).";
inline constexpr std::string_view create_name = "Name of the repository to create.";
inline constexpr std::string_view create_description = "Repository description.";
inline constexpr std::string_view create_private = "`true` creates a private repository.";
// The readme, license, gitignore and default-branch texts below all apply only when auto_init is
// true.
inline constexpr std::string_view create_auto_init = "`true` initializes the repo with a README/.gitignore/license.";
inline constexpr std::string_view create_default_branch = "Default branch name (used when auto-initialized).";
inline constexpr std::string_view create_readme = "README template name (when auto-initialized).";
inline constexpr std::string_view create_license = "License name (when auto-initialized).";
// A single string of names separated by commas, not a list.
inline constexpr std::string_view create_gitignores = "Comma-separated gitignore template names (when auto-initialized).";

// MigrateRepoParams
inline constexpr std::string_view migrate_clone_addr = "Source clone URL to migrate from.";
inline constexpr std::string_view migrate_repo_name = "Name of the repository to create on this host.";
// Unset falls back to the current user, as fork_organization does for forks.
inline constexpr std::string_view migrate_repo_owner =
    "User or organization that will own the migrated repo; unset uses the current user.";
inline constexpr std::string_view migrate_description = "Description for the migrated repository.";
inline constexpr std::string_view migrate_private = "`true` creates the migrated repository as private.";
inline constexpr std::string_view migrate_mirror = "`true` sets the repository up as a mirror of the source.";
// Credentials for reaching the source at clone_addr, not for this Forgejo.
inline constexpr std::string_view migrate_auth_username = "Username for authenticating against the source.";
inline constexpr std::string_view migrate_auth_password = "Password for authenticating against the source.";
inline constexpr std::string_view migrate_auth_token = "Token for authenticating against the source.";

// MyReposParams
inline constexpr std::string_view my_repos_page = "Page number (1-based); each page holds 50 entries. Defaults to 1.";
// Fourteen orders, written across three lines whose newlines stay in the text; orders below also
// accepts gitsize, reversegitsize, lfssize and reverselfssize.
inline constexpr std::string_view my_repos_order_by =
    "Order: `name`, `id`, `newest`, `oldest`, `recentupdate`, `leastupdate`,\n"
    "`alphabetically`, `reversealphabetically`, `size`, `reversesize`,\n"
    "`moststars`, `feweststars`, `mostforks`, or `fewestforks`.";
// Accepted orders; more than the description names.
inline constexpr std::string_view orders =
    "name|id|newest|oldest|recentupdate|leastupdate|alphabetically|reversealphabetically|size|reversesize|gitsize|"
    "reversegitsize|lfssize|reverselfssize|moststars|feweststars|mostforks|fewestforks";

// The refusal for create_org_repo called without org; it names both the field and the tool, as
// create_org_repo's description does.
inline constexpr std::string_view org_required = "`org` is required for create_org_repo";
}  // namespace tarnwick::texts::repo_tools
