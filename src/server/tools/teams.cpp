// Teams of an organization, addressed by id once created: listing, creation, editing, deletion, and the
// repositories and members a team reaches.
#include <string>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Allowed permission words, separated by '|', handed to parse_enum_arg in send_team; the same list
// appears in the tool descriptions.
constexpr std::string_view permissions = "read|write|admin";
// Shared by the repo and member listings; the 20 matches the TeamPageParams page text and both
// tool descriptions.
constexpr PageSize team_page_size{20};
// Description text reused by the id field of every record below.
constexpr std::string_view team_id = "Team id.";

// Used only by create_team; permission is held as free text here and checked in send_team before
// anything is sent.
struct CreateTeamParams {
    std::string org, name;
    std::optional<std::string> description, permission;
    std::optional<bool> can_create_org_repo, includes_all_repositories;
    static constexpr auto fields = record("CreateTeamParams",
        field("org", &CreateTeamParams::org, texts::records::org_name),
        field("name", &CreateTeamParams::name, "Team name."),
        field("description", &CreateTeamParams::description, "Team description."),
        field("permission", &CreateTeamParams::permission, "Permission level: `read`, `write`, or `admin`."),
        field("can_create_org_repo", &CreateTeamParams::can_create_org_repo,
              "Allow team members to create org repositories."),
        field("includes_all_repositories", &CreateTeamParams::includes_all_repositories,
              "Grant the team access to all org repositories."));
};

// name is a plain string rather than optional because the API needs it on every edit, while the
// other fields stay optional so that unset ones are left as they are.
struct EditTeamParams {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description, permission;
    std::optional<bool> can_create_org_repo, includes_all_repositories;
    static constexpr auto fields = record("EditTeamParams",
        field("id", &EditTeamParams::id, team_id),
        field("name", &EditTeamParams::name, "Team name (required by the API even when unchanged)."),
        field("description", &EditTeamParams::description, "New description; unset leaves it unchanged."),
        field("permission", &EditTeamParams::permission,
              "New permission level (`read`, `write`, or `admin`); unset leaves it unchanged."),
        field("can_create_org_repo", &EditTeamParams::can_create_org_repo,
              "Allow team members to create org repositories; unset leaves it unchanged."),
        field("includes_all_repositories", &EditTeamParams::includes_all_repositories,
              "Grant the team access to all org repositories; unset leaves it unchanged."));
};

// Used by delete_team, which echoes the id back in its result.
struct TeamIdParams {
    std::int64_t id = 0;
    static constexpr auto fields = record("TeamIdParams", field("id", &TeamIdParams::id, team_id));
};

// Shared by list_team_repos and list_team_members.
struct TeamPageParams {
    std::int64_t id = 0;
    std::optional<std::uint32_t> page;
    static constexpr auto fields = record("TeamPageParams",
        field("id", &TeamPageParams::id, team_id),
        field("page", &TeamPageParams::page, "Page number (1-based); each page holds 20 entries. Defaults to 1."));
};

// org here is the repository owner, which for a team repo is the organization itself.
struct TeamRepoParams {
    std::int64_t id = 0;
    std::string org, repo;
    static constexpr auto fields = record("TeamRepoParams",
        field("id", &TeamRepoParams::id, team_id),
        field("org", &TeamRepoParams::org, "Repository owner (the organization)."),
        field("repo", &TeamRepoParams::repo, texts::records::repo_name));
};

// Shared by add_team_member and remove_team_member, which both echo id and username.
struct TeamMemberParams {
    std::int64_t id = 0;
    std::string username;
    static constexpr auto fields = record("TeamMemberParams",
        field("id", &TeamMemberParams::id, team_id),
        field("username", &TeamMemberParams::username, texts::records::member_username));
};

// The permission word goes out lower-cased, and only once the client is in hand.
template <class P>
ToolResult send_team(const ForgejoServer& s, const forgejo::Operation& op, const P& p) {
    // P must have a `permission` member; CreateTeamParams and EditTeamParams both do.
    auto client = s.api();
    // unsent keeps the raw permission text out of the built parts, so only the checked word below
    // can reach the body.
    RequestParts parts = request_parts(op, p, {unsent("permission")});
    // parse_enum_arg checks the value against permissions; when it yields a word, that word is
    // written into the body, and when it yields nothing no permission key is written.
    if (auto word = parse_enum_arg("permission", p.permission, permissions)) parts.body["permission"] = *word;
    return answer(client, op, std::move(parts));
}

// Unlike the repo and member listings, this follows every page through pages instead of returning
// one page of fixed size.
ToolResult list_teams(const ForgejoServer& s, const OrgNameParams& p) {
    return answer(pages(s.api(), forgejo::op::orgListTeams, p));
}

ToolResult create_team(const ForgejoServer& s, const CreateTeamParams& p) {
    return send_team(s, forgejo::op::orgCreateTeam, p);
}

ToolResult edit_team(const ForgejoServer& s, const EditTeamParams& p) {
    return send_team(s, forgejo::op::orgEditTeam, p);
}

ToolResult delete_team(const ForgejoServer& s, const TeamIdParams& p) {
    // The reply is not read; the result is built from the requested id alone.
    request(s.api(), forgejo::op::orgDeleteTeam, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

ToolResult list_team_repos(const ForgejoServer& s, const TeamPageParams& p) {
    // Returns one page; the caller moves on by raising `page`.
    return answer(s.api(), forgejo::op::orgListTeamRepos, p, team_page_size);
}

ToolResult list_team_members(const ForgejoServer& s, const TeamPageParams& p) {
    return answer(s.api(), forgejo::op::orgListTeamMembers, p, team_page_size);
}

ToolResult add_team_repo(const ForgejoServer& s, const TeamRepoParams& p) {
    // Success is reported as Outcome::added with the id, org and repo the caller passed.
    request(s.api(), forgejo::op::orgAddTeamRepository, p);
    return acknowledge(Outcome::added, {{"id", p.id}, {"org", p.org}, {"repo", p.repo}});
}

// Removes only the team's access to the repository, and mirrors add_team_repo with
// Outcome::removed.
ToolResult remove_team_repo(const ForgejoServer& s, const TeamRepoParams& p) {
    request(s.api(), forgejo::op::orgRemoveTeamRepository, p);
    return acknowledge(Outcome::removed, {{"id", p.id}, {"org", p.org}, {"repo", p.repo}});
}

ToolResult add_team_member(const ForgejoServer& s, const TeamMemberParams& p) {
    // The reply is not read; the result echoes the id and username.
    request(s.api(), forgejo::op::orgAddTeamMember, p);
    return acknowledge(Outcome::added, {{"id", p.id}, {"username", p.username}});
}

// Mirrors add_team_member with Outcome::removed.
ToolResult remove_team_member(const ForgejoServer& s, const TeamMemberParams& p) {
    request(s.api(), forgejo::op::orgRemoveTeamMember, p);
    return acknowledge(Outcome::removed, {{"id", p.id}, {"username", p.username}});
}

}  // namespace

// Tiers: read for the listings, edit for creating, editing and granting, delete_ for deleting and
// revoking.
void add_teams_tools(ToolSet& tools) {
    tools.add("list_teams", Tier::read, "List all teams in an organization, following pagination.", list_teams);
    tools.add("list_team_repos", Tier::read, "List one page (20) of the repos a team can access. `page` is 1-based.",
              list_team_repos);
    tools.add("list_team_members", Tier::read, "List one page (20) of a team's members. `page` is 1-based.",
              list_team_members);
    tools.add("create_team", Tier::edit,
              "Create a team in an organization. EDIT tier. `permission` is read|write|admin.", create_team);
    tools.add("edit_team", Tier::edit,
              "Edit a team by id. EDIT tier. `name` is required by the API even when unchanged; `permission` is "
              "read|write|admin.",
              edit_team);
    tools.add("add_team_repo", Tier::edit, "Grant a team access to a repo. EDIT tier.", add_team_repo);
    tools.add("add_team_member", Tier::edit, "Add a user to a team. EDIT tier.", add_team_member);
    tools.add("delete_team", Tier::delete_, "Delete a team by id. DELETE tier.", delete_team);
    tools.add("remove_team_repo", Tier::delete_,
              "Revoke a team's access to a repo (does not delete the repo). DELETE tier.", remove_team_repo);
    tools.add("remove_team_member", Tier::delete_, "Remove a user from a team. DELETE tier.", remove_team_member);
}

}  // namespace tarnwick::server
