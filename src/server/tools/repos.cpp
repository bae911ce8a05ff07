// Repositories: read, edit, fork, delete, star; creation for a user or an organization, migration, and the
// authenticated user's own and starred listings.
#include <string>
#include <vector>

#include "server/tools/areas.hpp"
#include "support/core/texts/decoder.hpp"
#include "support/core/texts/repo_tools.hpp"

namespace tarnwick::server {
namespace {

namespace txt = texts::repo_tools;
using records::field;
using records::record;

constexpr std::uint32_t own_page_size = 50;

// The executor sends a null member exactly like a member left out: as unset.
template <class T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::vector<forgejo::PathArg> repo_path(const std::string& owner, const std::string& repo) {
    return {{"owner", owner}, {"repo", repo}};
}

struct EditRepoParams {
    std::string owner, repo;
    std::optional<std::string> name, description, website;
    std::optional<bool> is_private, archived;
    std::optional<std::string> default_branch;
    std::optional<bool> has_issues, has_wiki, has_pull_requests;
    static constexpr auto fields = record("EditRepoParams",
        field("owner", &EditRepoParams::owner, texts::records::repo_owner),
        field("repo", &EditRepoParams::repo, texts::records::repo_name),
        field("name", &EditRepoParams::name, txt::edit_name),
        field("description", &EditRepoParams::description, txt::edit_description),
        field("website", &EditRepoParams::website, txt::edit_website),
        field("private", &EditRepoParams::is_private, txt::edit_private),
        field("archived", &EditRepoParams::archived, txt::edit_archived),
        field("default_branch", &EditRepoParams::default_branch, txt::edit_default_branch),
        field("has_issues", &EditRepoParams::has_issues, txt::edit_has_issues),
        field("has_wiki", &EditRepoParams::has_wiki, txt::edit_has_wiki),
        field("has_pull_requests", &EditRepoParams::has_pull_requests, txt::edit_has_pull_requests));

    Json option() const {
        return {{"archived", value_or_null(archived)},       {"default_branch", value_or_null(default_branch)},
                {"description", value_or_null(description)}, {"has_issues", value_or_null(has_issues)},
                {"has_pull_requests", value_or_null(has_pull_requests)},
                {"has_wiki", value_or_null(has_wiki)},       {"name", value_or_null(name)},
                {"private", value_or_null(is_private)},      {"website", value_or_null(website)}};
    }
};

struct ForkRepoParams {
    std::string owner, repo;
    std::optional<std::string> name, organization;
    static constexpr auto fields = record("ForkRepoParams",
        field("owner", &ForkRepoParams::owner, txt::fork_owner),
        field("repo", &ForkRepoParams::repo, txt::fork_repo_name),
        field("name", &ForkRepoParams::name, txt::fork_name),
        field("organization", &ForkRepoParams::organization, txt::fork_organization));
};

struct CreateRepoParams {
    std::optional<std::string> org;
    std::string name;
    std::optional<std::string> description;
    std::optional<bool> is_private, auto_init;
    std::optional<std::string> default_branch, readme, license, gitignores;
    static constexpr auto fields = record("CreateRepoParams",
        field("org", &CreateRepoParams::org, txt::create_org),
        field("name", &CreateRepoParams::name, txt::create_name),
        field("description", &CreateRepoParams::description, txt::create_description),
        field("private", &CreateRepoParams::is_private, txt::create_private),
        field("auto_init", &CreateRepoParams::auto_init, txt::create_auto_init),
        field("default_branch", &CreateRepoParams::default_branch, txt::create_default_branch),
        field("readme", &CreateRepoParams::readme, txt::create_readme),
        field("license", &CreateRepoParams::license, txt::create_license),
        field("gitignores", &CreateRepoParams::gitignores, txt::create_gitignores));

    // `org` names the owner in the path and never enters the body.
    Json option() const {
        return {{"auto_init", value_or_null(auto_init)}, {"default_branch", value_or_null(default_branch)},
                {"description", value_or_null(description)}, {"gitignores", value_or_null(gitignores)},
                {"license", value_or_null(license)},     {"name", name},
                {"private", value_or_null(is_private)},  {"readme", value_or_null(readme)}};
    }
};

struct MigrateRepoParams {
    std::string clone_addr, repo_name;
    std::optional<std::string> repo_owner, description;
    std::optional<bool> is_private, mirror;
    std::optional<std::string> auth_username, auth_password, auth_token;
    static constexpr auto fields = record("MigrateRepoParams",
        field("clone_addr", &MigrateRepoParams::clone_addr, txt::migrate_clone_addr),
        field("repo_name", &MigrateRepoParams::repo_name, txt::migrate_repo_name),
        field("repo_owner", &MigrateRepoParams::repo_owner, txt::migrate_repo_owner),
        field("description", &MigrateRepoParams::description, txt::migrate_description),
        field("private", &MigrateRepoParams::is_private, txt::migrate_private),
        field("mirror", &MigrateRepoParams::mirror, txt::migrate_mirror),
        field("auth_username", &MigrateRepoParams::auth_username, txt::migrate_auth_username),
        field("auth_password", &MigrateRepoParams::auth_password, txt::migrate_auth_password).secret(),
        field("auth_token", &MigrateRepoParams::auth_token, txt::migrate_auth_token).secret());

    Json option() const {
        return {{"auth_password", value_or_null(auth_password)}, {"auth_token", value_or_null(auth_token)},
                {"auth_username", value_or_null(auth_username)}, {"clone_addr", clone_addr},
                {"description", value_or_null(description)},     {"mirror", value_or_null(mirror)},
                {"private", value_or_null(is_private)},          {"repo_name", repo_name},
                {"repo_owner", value_or_null(repo_owner)}};
    }

    // Forgejo may quote what it was given when a migration fails; the source's secrets stay out of our error.
    Error without_secrets(const Error& failure) const {
        std::string message = failure.message();
        for (const auto* secret : {&auth_password, &auth_token}) {
            if (!*secret || (*secret)->empty()) continue;
            for (auto at = message.find(**secret); at != std::string::npos;
                 at = message.find(**secret, at + texts::decoder::redacted.size())) {
                message.replace(at, (*secret)->size(), texts::decoder::redacted);
            }
        }
        return Error(failure.code(), std::move(message));
    }
};

struct MyReposParams {
    std::optional<std::uint32_t> page;
    std::optional<std::string> order_by;
    static constexpr auto fields = record("MyReposParams",
        field("page", &MyReposParams::page, txt::my_repos_page),
        field("order_by", &MyReposParams::order_by, txt::my_repos_order_by));
};

ToolResult get_repo(const ForgejoServer& s, const RepoParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::repoGet, repo_path(p.owner, p.repo)).value);
}

ToolResult edit_repo(const ForgejoServer& s, const EditRepoParams& p) {
    auto client = s.api();
    const Json body = p.option();
    return json(client.call(forgejo::op::repoEdit, repo_path(p.owner, p.repo), {}, &body).value);
}

ToolResult fork_repo(const ForgejoServer& s, const ForkRepoParams& p) {
    auto client = s.api();
    const Json body{{"name", value_or_null(p.name)}, {"organization", value_or_null(p.organization)}};
    return json(client.call(forgejo::op::createFork, repo_path(p.owner, p.repo), {}, &body).value);
}

ToolResult delete_repo(const ForgejoServer& s, const RepoParams& p) {
    s.api().call(forgejo::op::repoDelete, repo_path(p.owner, p.repo));
    return acknowledge(Outcome::deleted, {{"owner", p.owner}, {"repo", p.repo}});
}

ToolResult star_repo(const ForgejoServer& s, const RepoParams& p) {
    s.api().call(forgejo::op::userCurrentPutStar, repo_path(p.owner, p.repo));
    return acknowledge(Outcome::starred, true, {{"owner", p.owner}, {"repo", p.repo}});
}

ToolResult unstar_repo(const ForgejoServer& s, const RepoParams& p) {
    s.api().call(forgejo::op::userCurrentDeleteStar, repo_path(p.owner, p.repo));
    return acknowledge(Outcome::starred, false, {{"owner", p.owner}, {"repo", p.repo}});
}

ToolResult create_org_repo(const ForgejoServer& s, const CreateRepoParams& p) {
    if (!p.org) throw Error(rpc_code::invalid_request, std::string(txt::org_required));
    auto client = s.api();
    const Json body = p.option();
    return json(client.call(forgejo::op::createOrgRepo, {{"org", *p.org}}, {}, &body).value);
}

ToolResult create_user_repo(const ForgejoServer& s, const CreateRepoParams& p) {
    auto client = s.api();
    const Json body = p.option();
    return json(client.call(forgejo::op::createCurrentUserRepo, {}, {}, &body).value);
}

ToolResult migrate_repo(const ForgejoServer& s, const MigrateRepoParams& p) {
    auto client = s.api();
    const Json body = p.option();
    forgejo::Reply reply;
    try {
        reply = client.call(forgejo::op::repoMigrate, {}, {}, &body);
    } catch (const Error& failure) {
        throw p.without_secrets(failure);
    }
    return json(reply.value);
}

ToolResult list_my_repos(const ForgejoServer& s, const MyReposParams& p) {
    auto client = s.api();
    auto order = parse_enum_arg("order_by", p.order_by, txt::orders);
    return json(client.call(forgejo::op::userCurrentListRepos, {}, {{"order_by", std::move(order)}}, nullptr,
                            {p.page.value_or(1), own_page_size}).value);
}

ToolResult list_my_starred(const ForgejoServer& s, const PageParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::userCurrentListStarred, {}, {}, nullptr,
                            {p.page.value_or(1), own_page_size}).value);
}

}  // namespace

void add_repos_tools(ToolSet& tools) {
    tools.add("get_repo", Tier::read, txt::get_repo, get_repo);
    tools.add("edit_repo", Tier::edit, txt::edit_repo, edit_repo);
    tools.add("fork_repo", Tier::edit, txt::fork_repo, fork_repo);
    tools.add("delete_repo", Tier::delete_, txt::delete_repo, delete_repo);
    tools.add("star_repo", Tier::edit, txt::star_repo, star_repo);
    tools.add("unstar_repo", Tier::edit, txt::unstar_repo, unstar_repo);
    tools.add("create_org_repo", Tier::edit, txt::create_org_repo, create_org_repo);
    tools.add("create_user_repo", Tier::edit, txt::create_user_repo, create_user_repo);
    tools.add("migrate_repo", Tier::edit, txt::migrate_repo, migrate_repo);
    tools.add("list_my_repos", Tier::read, txt::list_my_repos, list_my_repos);
    tools.add("list_my_starred", Tier::read, txt::list_my_starred, list_my_starred);
}

}  // namespace tarnwick::server
