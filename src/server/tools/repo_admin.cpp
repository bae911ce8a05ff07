// Repository administration: issue labels, deploy keys, branch protection rules and collaborators.
#include <string>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;
namespace txt = texts::records;

// Parameters for creating a label. Name and color are required strings, while description and
// exclusive are optional. Owner and repo appear in the field list only through repo_scope, which
// comes ahead of the label's own fields.
struct CreateLabelParams {
    std::string owner, repo, name, color;
    std::optional<std::string> description;
    std::optional<bool> exclusive;
    static constexpr auto fields = record("CreateLabelParams",
        repo_scope<CreateLabelParams>(),
        field("name", &CreateLabelParams::name, txt::label_name),
        field("color", &CreateLabelParams::color, txt::label_color),
        field("description", &CreateLabelParams::description, txt::label_description),
        field("exclusive", &CreateLabelParams::exclusive, txt::label_exclusive));
};

// Parameters for a partial label edit. The id selects the label, and per the field texts each
// optional left unset keeps its current value on the server. The id is zero-initialized, so a
// record that never sets it carries 0.
struct EditLabelParams {
    std::string owner, repo;
    std::int64_t id = 0;
    std::optional<std::string> name, color, description;
    std::optional<bool> exclusive;
    static constexpr auto fields = record("EditLabelParams",
        repo_scope<EditLabelParams>(),
        field("id", &EditLabelParams::id, txt::label_id),
        field("name", &EditLabelParams::name, txt::label_new_name),
        field("color", &EditLabelParams::color, txt::label_new_color),
        field("description", &EditLabelParams::description, txt::label_new_description),
        field("exclusive", &EditLabelParams::exclusive, txt::label_new_exclusive));
};

// Used only by delete_repo_label. It carries just the repository scope and the label id that the
// acknowledgment echoes back.
struct LabelIdParams {
    std::string owner, repo;
    std::int64_t id = 0;
    static constexpr auto fields = record("LabelIdParams",
        repo_scope<LabelIdParams>(),
        field("id", &LabelIdParams::id, txt::label_id));
};

// read_only is a three-state optional, but per its text both false and unset give read/write
// access. Only an explicit true restricts the key.
struct CreateDeployKeyParams {
    std::string owner, repo, title, key;
    std::optional<bool> read_only;
    static constexpr auto fields = record("CreateDeployKeyParams",
        repo_scope<CreateDeployKeyParams>(),
        field("title", &CreateDeployKeyParams::title, "Title of the deploy key."),
        field("key", &CreateDeployKeyParams::key, "Armored SSH public key to add."),
        field("read_only", &CreateDeployKeyParams::read_only,
              "`true` grants read-only access; `false`/unset grants read/write."));
};

// Shared by get_deploy_key and delete_deploy_key. delete_deploy_key echoes the id in its
// acknowledgment.
struct DeployKeyIdParams {
    std::string owner, repo;
    std::int64_t id = 0;
    static constexpr auto fields = record("DeployKeyIdParams",
        repo_scope<DeployKeyIdParams>(),
        field("id", &DeployKeyIdParams::id, "Deploy key id."));
};

// Here the rule is sent as `rule_name`, while EditBranchProtectionParams and
// BranchProtectionNameParams call the rule `name`. Renaming either one changes the argument
// callers must send. status_check_contexts is an optional list, so an absent list stays distinct
// from an empty one.
struct CreateBranchProtectionParams {
    std::string owner, repo, rule_name;
    std::optional<bool> enable_push, enable_status_check;
    std::optional<std::vector<std::string>> status_check_contexts;
    std::optional<std::int64_t> required_approvals;
    std::optional<bool> block_on_outdated_branch, require_signed_commits;
    static constexpr auto fields = record("CreateBranchProtectionParams",
        repo_scope<CreateBranchProtectionParams>(),
        field("rule_name", &CreateBranchProtectionParams::rule_name,
              "Rule name (a branch name or glob pattern the rule applies to)."),
        field("enable_push", &CreateBranchProtectionParams::enable_push,
              "`true` permits pushing to the protected branch."),
        field("enable_status_check", &CreateBranchProtectionParams::enable_status_check,
              "`true` requires status checks to pass before merge."),
        field("status_check_contexts", &CreateBranchProtectionParams::status_check_contexts,
              "Status check contexts that must pass."),
        field("required_approvals", &CreateBranchProtectionParams::required_approvals,
              "Number of approving reviews required before merge."),
        field("block_on_outdated_branch", &CreateBranchProtectionParams::block_on_outdated_branch,
              "`true` blocks merging an out-of-date branch."),
        field("require_signed_commits", &CreateBranchProtectionParams::require_signed_commits,
              "`true` requires signed commits."));
};

// Every setting is optional, so an edit carries only what the caller set. Per its text,
// status_check_contexts replaces the whole list rather than adding to it.
struct EditBranchProtectionParams {
    std::string owner, repo, name;
    std::optional<bool> enable_push, enable_status_check;
    std::optional<std::vector<std::string>> status_check_contexts;
    std::optional<std::int64_t> required_approvals;
    std::optional<bool> block_on_outdated_branch, require_signed_commits;
    static constexpr auto fields = record("EditBranchProtectionParams",
        repo_scope<EditBranchProtectionParams>(),
        field("name", &EditBranchProtectionParams::name, "Rule name to edit."),
        field("enable_push", &EditBranchProtectionParams::enable_push,
              "`true` permits pushing to the protected branch; unset leaves it unchanged."),
        field("enable_status_check", &EditBranchProtectionParams::enable_status_check,
              "`true` requires status checks; unset leaves it unchanged."),
        field("status_check_contexts", &EditBranchProtectionParams::status_check_contexts,
              "Replacement status check contexts; unset leaves them unchanged."),
        field("required_approvals", &EditBranchProtectionParams::required_approvals,
              "Number of approving reviews required; unset leaves it unchanged."),
        field("block_on_outdated_branch", &EditBranchProtectionParams::block_on_outdated_branch,
              "`true` blocks merging an out-of-date branch; unset leaves it unchanged."),
        field("require_signed_commits", &EditBranchProtectionParams::require_signed_commits,
              "`true` requires signed commits; unset leaves it unchanged."));
};

// Shared by get_branch_protection and delete_branch_protection. Rules are addressed by name, not
// id, so the delete echoes this name back.
struct BranchProtectionNameParams {
    std::string owner, repo, name;
    static constexpr auto fields = record("BranchProtectionNameParams",
        repo_scope<BranchProtectionNameParams>(),
        field("name", &BranchProtectionNameParams::name, "Branch protection rule name."));
};

// Shared by get_collaborator_permission and remove_collaborator. It carries no permission, unlike
// AddCollaboratorParams.
struct CollaboratorParams {
    std::string owner, repo, collaborator;
    static constexpr auto fields = record("CollaboratorParams",
        repo_scope<CollaboratorParams>(),
        field("collaborator", &CollaboratorParams::collaborator, "Collaborator login."));
};

// The permission is kept as a free string. The read|write|admin rule is enforced by
// permission_word inside add_collaborator, not by the record, and the default of write also comes
// from there.
struct AddCollaboratorParams {
    std::string owner, repo, collaborator;
    std::optional<std::string> permission;
    static constexpr auto fields = record("AddCollaboratorParams",
        repo_scope<AddCollaboratorParams>(),
        field("collaborator", &AddCollaboratorParams::collaborator, "Collaborator login to add or update."),
        field("permission", &AddCollaboratorParams::permission,
              "Permission to grant: `read`, `write`, or `admin`. Defaults to `write`."));
};

// Compared as written: unlike the shared enum parser, no letter case is folded.
std::string permission_word(const std::optional<std::string>& permission) {
    // Only a missing value takes the default. Any present value, whatever it holds, must match one
    // of the three words exactly.
    if (!permission) return "write";
    // Returns a copy of the matched word. For example, "admin" yields "admin", while "Admin" or
    // "write " falls through to the throw.
    for (std::string_view word : {"read", "write", "admin"})
        if (*permission == word) return std::string(word);
    // The rejected value is quoted in the message so the caller sees exactly what was sent.
    throw Error(rpc_code::invalid_request, "permission must be read|write|admin, got `" + *permission + "`");
}

// As with most tools here, the whole handler is one answer call, which runs the named operation
// with the parsed parameters and yields the tool result.
ToolResult list_repo_labels(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::issueListLabels, p);
}

ToolResult create_repo_label(const ForgejoServer& s, const CreateLabelParams& p) {
    return answer(s.api(), forgejo::op::issueCreateLabel, p);
}

ToolResult edit_repo_label(const ForgejoServer& s, const EditLabelParams& p) {
    return answer(s.api(), forgejo::op::issueEditLabel, p);
}

// The reply of the delete is not used. If request throws, no acknowledgment is built; otherwise
// the result is made from the input id alone.
ToolResult delete_repo_label(const ForgejoServer& s, const LabelIdParams& p) {
    request(s.api(), forgejo::op::issueDeleteLabel, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

ToolResult list_deploy_keys(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoListKeys, p);
}

ToolResult get_deploy_key(const ForgejoServer& s, const DeployKeyIdParams& p) {
    return answer(s.api(), forgejo::op::repoGetKey, p);
}

ToolResult create_deploy_key(const ForgejoServer& s, const CreateDeployKeyParams& p) {
    return answer(s.api(), forgejo::op::repoCreateKey, p);
}

// Same shape as delete_repo_label: the reply is discarded and the input id is echoed in a deleted
// outcome.
ToolResult delete_deploy_key(const ForgejoServer& s, const DeployKeyIdParams& p) {
    request(s.api(), forgejo::op::repoDeleteKey, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

ToolResult list_branch_protections(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoListBranchProtection, p);
}

ToolResult get_branch_protection(const ForgejoServer& s, const BranchProtectionNameParams& p) {
    return answer(s.api(), forgejo::op::repoGetBranchProtection, p);
}

ToolResult create_branch_protection(const ForgejoServer& s, const CreateBranchProtectionParams& p) {
    return answer(s.api(), forgejo::op::repoCreateBranchProtection, p);
}

ToolResult edit_branch_protection(const ForgejoServer& s, const EditBranchProtectionParams& p) {
    return answer(s.api(), forgejo::op::repoEditBranchProtection, p);
}

// Echoes the rule name rather than an id, matching how branch protection rules are addressed.
ToolResult delete_branch_protection(const ForgejoServer& s, const BranchProtectionNameParams& p) {
    request(s.api(), forgejo::op::repoDeleteBranchProtection, p);
    return acknowledge(Outcome::deleted, {{"name", p.name}});
}

ToolResult list_collaborators(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoListCollaborators, p);
}

ToolResult get_collaborator_permission(const ForgejoServer& s, const CollaboratorParams& p) {
    return answer(s.api(), forgejo::op::repoGetRepoPermissions, p);
}

ToolResult add_collaborator(const ForgejoServer& s, const AddCollaboratorParams& p) {
    // Validation runs first, so an invalid permission throws before a client is obtained or any
    // request is sent.
    const std::string word = permission_word(p.permission);
    auto client = s.api();
    // Builds the request parts directly instead of calling answer, so the body can be adjusted
    // before sending.
    RequestParts parts = request_parts(forgejo::op::repoAddCollaborator, p);
    // The body's permission key is set to the checked word. An unset permission therefore goes out
    // as "write", and any accepted value goes out exactly as matched.
    parts.body["permission"] = word;
    // The parts are moved into send and are not touched afterwards.
    send(client, forgejo::op::repoAddCollaborator, std::move(parts));
    // The acknowledgment echoes the login from the input, not anything from the server's reply.
    return acknowledge(Outcome::added, {{"collaborator", p.collaborator}});
}

// Removal takes no permission. The reply is discarded and the login is echoed with a removed
// outcome.
ToolResult remove_collaborator(const ForgejoServer& s, const CollaboratorParams& p) {
    request(s.api(), forgejo::op::repoDeleteCollaborator, p);
    return acknowledge(Outcome::removed, {{"collaborator", p.collaborator}});
}

}  // namespace

// Registers each handler under a tool name with a tier and the help text callers see. Listings and
// fetches are read tier, creates and edits (adding a collaborator included) are edit tier, and
// deletes and removals are delete_ tier. Where a help text names a tier, it must agree with the
// Tier argument beside it.
void add_repo_admin_tools(ToolSet& tools) {
    tools.add("list_repo_labels", Tier::read, "List a repository's issue labels.", list_repo_labels);
    tools.add("create_repo_label", Tier::edit, "Create a new issue label. EDIT tier. `color` is a hex string.",
              create_repo_label);
    tools.add("edit_repo_label", Tier::edit, "Edit an issue label by id. EDIT tier. Only the fields you set change.",
              edit_repo_label);
    tools.add("delete_repo_label", Tier::delete_, "Delete an issue label by id. DELETE tier.", delete_repo_label);
    tools.add("list_deploy_keys", Tier::read, "List a repository's deploy keys.", list_deploy_keys);
    tools.add("get_deploy_key", Tier::read, "Fetch a single deploy key by id.", get_deploy_key);
    tools.add("create_deploy_key", Tier::edit, "Add a deploy key. EDIT tier. Set `read_only` for read-only access.",
              create_deploy_key);
    tools.add("delete_deploy_key", Tier::delete_, "Delete a deploy key by id. DELETE tier.", delete_deploy_key);
    tools.add("list_branch_protections", Tier::read, "List a repository's branch protection rules.",
              list_branch_protections);
    tools.add("get_branch_protection", Tier::read, "Fetch a branch protection rule by its rule name.",
              get_branch_protection);
    tools.add("create_branch_protection", Tier::edit,
              "Create a branch protection rule. EDIT tier. `rule_name` is the branch/glob to protect.",
              create_branch_protection);
    tools.add("edit_branch_protection", Tier::edit,
              "Edit a branch protection rule by name. EDIT tier. Only the fields you set change.",
              edit_branch_protection);
    tools.add("delete_branch_protection", Tier::delete_, "Delete a branch protection rule by name. DELETE tier.",
              delete_branch_protection);
    tools.add("list_collaborators", Tier::read, "List a repository's collaborators.", list_collaborators);
    tools.add("get_collaborator_permission", Tier::read, "Get a collaborator's effective permission on a repository.",
              get_collaborator_permission);
    // The default named in this text must stay in step with the fallback in permission_word.
    tools.add("add_collaborator", Tier::edit,
              "Add a collaborator or update their permission. EDIT tier. `permission` is read|write|admin (default "
              "write).",
              add_collaborator);
    tools.add("remove_collaborator", Tier::delete_, "Remove a collaborator from a repository. DELETE tier.",
              remove_collaborator);
}

}  // namespace tarnwick::server
