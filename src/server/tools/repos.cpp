// Repositories: read, edit, fork, delete, star; creation for a user or an organization, migration, and the
// authenticated user's own and starred listings.
#include <string>

#include "server/tools/areas.hpp"
#include "support/core/texts/decoder.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// The page size handed to request_parts by list_my_repos and list_my_starred. The help texts of
// both tools promise pages of 50, so the texts and this value must change together.
constexpr PageSize own_page_size{50};

// This pipe-separated set is what parse_enum_arg checks order_by against in list_my_repos.
constexpr std::string_view orders =  // more than the description of `order_by` names
    "name|id|newest|oldest|recentupdate|leastupdate|alphabetically|reversealphabetically|size|reversesize|gitsize|"
    "reversegitsize|lfssize|reverselfssize|moststars|feweststars|mostforks|fewestforks";

// Partial repository edit where every setting is optional, so only the fields that are set are
// sent. The is_private member goes out under the wire name "private".
struct EditRepoParams {
    std::string owner, repo;
    std::optional<std::string> name, description, website;
    std::optional<bool> is_private, archived;
    std::optional<std::string> default_branch;
    std::optional<bool> has_issues, has_wiki, has_pull_requests;
    static constexpr auto fields = record("EditRepoParams",
        repo_scope<EditRepoParams>(),
        field("name", &EditRepoParams::name, "New repository name; unset leaves it unchanged."),
        field("description", &EditRepoParams::description, "New description; unset leaves it unchanged."),
        field("website", &EditRepoParams::website, "New project website URL; unset leaves it unchanged."),
        field("private", &EditRepoParams::is_private,
              "`true` makes the repo private, `false` public; unset leaves it unchanged."),
        field("archived", &EditRepoParams::archived, "`true` archives the repo; unset leaves it unchanged."),
        field("default_branch", &EditRepoParams::default_branch, "New default branch; unset leaves it unchanged."),
        field("has_issues", &EditRepoParams::has_issues, "Enable/disable the issues unit; unset leaves it unchanged."),
        field("has_wiki", &EditRepoParams::has_wiki, "Enable/disable the wiki unit; unset leaves it unchanged."),
        field("has_pull_requests", &EditRepoParams::has_pull_requests,
              "Enable/disable pull requests; unset leaves it unchanged."));
};

// Lists owner and repo itself instead of using repo_scope, so their texts can describe the source
// repository. Per the texts, leaving name unset keeps the source name, and leaving organization
// unset forks onto the current user.
struct ForkRepoParams {
    std::string owner, repo;
    std::optional<std::string> name, organization;
    static constexpr auto fields = record("ForkRepoParams",
        field("owner", &ForkRepoParams::owner, "Source repository owner."),
        field("repo", &ForkRepoParams::repo, "Source repository name."),
        field("name", &ForkRepoParams::name, "Name for the fork; unset keeps the source name."),
        field("organization", &ForkRepoParams::organization,
              "Organization to fork into; unset forks onto the current user."));
};

// Shared by create_org_repo and create_user_repo. org is optional at the type level:
// create_org_repo rejects its absence, and create_user_repo keeps it out of the request. Per their
// texts, default_branch, readme, license and gitignores only matter together with auto_init.
struct CreateRepoParams {
    std::optional<std::string> org;
    std::string name;
    std::optional<std::string> description;
    std::optional<bool> is_private, auto_init;
    std::optional<std::string> default_branch, readme, license, gitignores;
    static constexpr auto fields = record("CreateRepoParams",
        field("org", &CreateRepoParams::org,
              "Owning organization (for `create_org_repo`; ignored by `create_user_repo`)."),
        field("name", &CreateRepoParams::name, "Name of the repository to create."),
        field("description", &CreateRepoParams::description, "Repository description."),
        field("private", &CreateRepoParams::is_private, "`true` creates a private repository."),
        field("auto_init", &CreateRepoParams::auto_init,
              "`true` initializes the repo with a README/.gitignore/license."),
        field("default_branch", &CreateRepoParams::default_branch, "Default branch name (used when auto-initialized)."),
        field("readme", &CreateRepoParams::readme, "README template name (when auto-initialized)."),
        field("license", &CreateRepoParams::license, "License name (when auto-initialized)."),
        field("gitignores", &CreateRepoParams::gitignores,
              "Comma-separated gitignore template names (when auto-initialized)."));
};

// Only clone_addr and repo_name are plain strings. The password and token fields are marked secret
// here, and migrate_repo also strips their values from any error it rethrows.
struct MigrateRepoParams {
    std::string clone_addr, repo_name;
    std::optional<std::string> repo_owner, description;
    std::optional<bool> is_private, mirror;
    std::optional<std::string> auth_username, auth_password, auth_token;
    static constexpr auto fields = record("MigrateRepoParams",
        field("clone_addr", &MigrateRepoParams::clone_addr, "Source clone URL to migrate from."),
        field("repo_name", &MigrateRepoParams::repo_name, "Name of the repository to create on this host."),
        field("repo_owner", &MigrateRepoParams::repo_owner,
              "User or organization that will own the migrated repo; unset uses the current user."),
        field("description", &MigrateRepoParams::description, "Description for the migrated repository."),
        field("private", &MigrateRepoParams::is_private, "`true` creates the migrated repository as private."),
        field("mirror", &MigrateRepoParams::mirror, "`true` sets the repository up as a mirror of the source."),
        field("auth_username", &MigrateRepoParams::auth_username, "Username for authenticating against the source."),
        field("auth_password", &MigrateRepoParams::auth_password, "Password for authenticating against the source.")
            .secret(),
        field("auth_token", &MigrateRepoParams::auth_token, "Token for authenticating against the source.").secret());
};

// Both fields are optional. page uses the shared help text for pages of 50, matching
// own_page_size.
struct MyReposParams {
    std::optional<std::uint32_t> page;
    std::optional<std::string> order_by;
    static constexpr auto fields = record("MyReposParams",
        field("page", &MyReposParams::page, texts::records::page_of_50),
        field("order_by", &MyReposParams::order_by,
              "Order: `name`, `id`, `newest`, `oldest`, `recentupdate`, `leastupdate`,\n"
              "`alphabetically`, `reversealphabetically`, `size`, `reversesize`,\n"
              "`moststars`, `feweststars`, `mostforks`, or `fewestforks`."));
};

// One answer call that returns the repository as the server reports it.
ToolResult get_repo(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoGet, p);
}

ToolResult edit_repo(const ForgejoServer& s, const EditRepoParams& p) {
    return answer(s.api(), forgejo::op::repoEdit, p);
}

ToolResult fork_repo(const ForgejoServer& s, const ForkRepoParams& p) {
    return answer(s.api(), forgejo::op::createFork, p);
}

// The reply is discarded. The acknowledgment echoes both owner and repo, since together they name
// the repository that was removed.
ToolResult delete_repo(const ForgejoServer& s, const RepoParams& p) {
    request(s.api(), forgejo::op::repoDelete, p);
    return acknowledge(Outcome::deleted, {{"owner", p.owner}, {"repo", p.repo}});
}

ToolResult star_repo(const ForgejoServer& s, const RepoParams& p) {
    request(s.api(), forgejo::op::userCurrentPutStar, p);
    // Star and unstar share one outcome and report the resulting state as true or false, alongside
    // the same owner and repo echo.
    return acknowledge(Outcome::starred, true, {{"owner", p.owner}, {"repo", p.repo}});
}

ToolResult unstar_repo(const ForgejoServer& s, const RepoParams& p) {
    request(s.api(), forgejo::op::userCurrentDeleteStar, p);
    return acknowledge(Outcome::starred, false, {{"owner", p.owner}, {"repo", p.repo}});
}

ToolResult create_org_repo(const ForgejoServer& s, const CreateRepoParams& p) {
    // Checked before any client is obtained, so a call without org is refused before anything
    // reaches the server.
    if (!p.org) throw Error(rpc_code::invalid_request, "`org` is required for create_org_repo");
    return answer(s.api(), forgejo::op::createOrgRepo, p);
}

ToolResult create_user_repo(const ForgejoServer& s, const CreateRepoParams& p) {
    // unsent("org") keeps the org field out of the request, so an org supplied to this tool has no
    // effect.
    return answer(s.api(), forgejo::op::createCurrentUserRepo, p, {unsent("org")});
}

ToolResult migrate_repo(const ForgejoServer& s, const MigrateRepoParams& p) {
    // The client and the reply are declared outside the try, so the reply is still in scope for
    // the return after it.
    auto client = s.api();
    forgejo::Reply reply;
    try {
        // request is called instead of answer so its failure can be intercepted here.
        reply = request(client, forgejo::op::repoMigrate, p);
    } catch (const Error& failure) {
        // Only Error is caught; other exception types pass through unchanged. The failure is
        // rethrown as built by without_secrets from the password and token values, with unset
        // credentials passed as empty strings.
        throw without_secrets(failure, {p.auth_password.value_or(""), p.auth_token.value_or("")});
    }
    // Returns the reply's value as JSON directly, since the call could not go through answer.
    return json(reply.value);
}

ToolResult list_my_repos(const ForgejoServer& s, const MyReposParams& p) {
    auto client = s.api();
    // Passing own_page_size makes each page a window of 50 repositories.
    RequestParts parts = request_parts(forgejo::op::userCurrentListRepos, p, own_page_size);
    // order_by is checked against orders by parse_enum_arg, and the result is set as a query
    // parameter on the request.
    parts.set_query("order_by", parse_enum_arg("order_by", p.order_by, orders));
    // Must be set on the parts before they are handed to answer, which is what reads the paging
    // settings.
    parts.paging.total = true;
    return answer(client, forgejo::op::userCurrentListRepos, std::move(parts));
}

// Of the single-page listings only these two judge the total-count header, when Forgejo sends one.
ToolResult list_my_starred(const ForgejoServer& s, const PageParams& p) {
    // Same paging as list_my_repos but without any ordering. The parts are built from the shared
    // PageParams.
    RequestParts parts = request_parts(forgejo::op::userCurrentListStarred, p, own_page_size);
    parts.paging.total = true;
    return answer(s.api(), forgejo::op::userCurrentListStarred, std::move(parts));
}

}  // namespace

// Registers the repository tools. Starring and unstarring are edit tier, and delete_repo is the
// only one here registered at delete_ tier.
void add_repos_tools(ToolSet& tools) {
    tools.add("get_repo", Tier::read, "Fetch a repository's metadata by owner and name.", get_repo);
    tools.add("edit_repo", Tier::edit, "Edit a repository's properties. EDIT tier. Only the fields you set change.",
              edit_repo);
    tools.add("fork_repo", Tier::edit, "Fork a repository. EDIT tier. Optional `name`/`organization` for the fork.",
              fork_repo);
    tools.add("delete_repo", Tier::delete_, "Delete a repository. DELETE tier. This is irreversible.", delete_repo);
    tools.add("star_repo", Tier::edit, "Star a repository as the authenticated user. EDIT tier.", star_repo);
    tools.add("unstar_repo", Tier::edit, "Remove the authenticated user's star from a repository. EDIT tier.",
              unstar_repo);
    tools.add("create_org_repo", Tier::edit,
              "Create a repository owned by an organization. EDIT tier. `org` is required.", create_org_repo);
    tools.add("create_user_repo", Tier::edit, "Create a repository owned by the authenticated user. EDIT tier.",
              create_user_repo);
    tools.add("migrate_repo", Tier::edit,
              "Migrate or mirror an external repository. EDIT tier. `clone_addr` and `repo_name` are required; set "
              "`mirror` to keep it synced.",
              migrate_repo);
    // The 50 and the 1-based page stated here rest on own_page_size and the paging done by
    // request_parts.
    tools.add("list_my_repos", Tier::read,
              "List one page (50) of the authenticated user's repositories. `page` is 1-based; optional `order_by` "
              "sorts the results.",
              list_my_repos);
    tools.add("list_my_starred", Tier::read,
              "List one page (50) of the repos the authenticated user has starred. `page` is 1-based.",
              list_my_starred);
}

}  // namespace tarnwick::server
