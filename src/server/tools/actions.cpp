// Forgejo Actions on a repository or an organization: recent tasks, workflow dispatch, variables, and
// repository secrets, whose values travel to Forgejo only.
#include <string>

#include "server/tools/areas.hpp"
#include "support/core/texts/decoder.hpp"
#include "support/core/texts/forgejo_client.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Passed as PageSize, this makes list_action_tasks send page (p.page, or 1 when unset) and then
// limit=20. The field and tool descriptions also say 20, so all three change together.
constexpr PageSize task_page_size{20};

// owner and repo come from repo_scope. page is matched by name to the operation's "page", so a
// call without it asks for page 1.
struct ListActionTasksParams {
    std::string owner, repo;
    std::optional<std::uint32_t> page;
    static constexpr auto fields = record("ListActionTasksParams",
        repo_scope<ListActionTasksParams>(),
        field("page", &ListActionTasksParams::page,
              "Page number (1-based); each page holds 20 tasks. Defaults to 1."));
};

// workflow is renamed at the call site. ref, inputs and return_run_info are matched to the
// operation under their own names, and the map in inputs is sent as a JSON object.
struct DispatchWorkflowParams {
    std::string owner, repo, workflow, ref;
    std::optional<std::map<std::string, std::string>> inputs;
    std::optional<bool> return_run_info;
    static constexpr auto fields = record("DispatchWorkflowParams",
        repo_scope<DispatchWorkflowParams>(),
        field("workflow", &DispatchWorkflowParams::workflow, "Workflow file name, e.g. `build.yml`."),
        field("ref", &DispatchWorkflowParams::ref, "Git reference (branch or tag) to run the workflow on."),
        field("inputs", &DispatchWorkflowParams::inputs,
              "Workflow input keys and values, as defined by the workflow file."),
        field("return_run_info", &DispatchWorkflowParams::return_run_info,
              "Return the dispatched run's info (id, jobs, run number). Defaults to false."));
};

constexpr std::string_view variable_name = "Variable name.";
constexpr std::string_view variable_value = "Variable value.";
// Sends the record field name under the API name variablename. Because the field goes only there,
// it never fills a body member called name. All eight variable handlers that name a variable pass
// this; the two list handlers do not.
constexpr Rename variable_path{"name", "variablename"};

struct RepoVariableNameParams {
    std::string owner, repo, name;
    static constexpr auto fields = record("RepoVariableNameParams",
        repo_scope<RepoVariableNameParams>(),
        field("name", &RepoVariableNameParams::name, variable_name));
};

struct OrgVariableNameParams {
    std::string org, name;
    static constexpr auto fields = record("OrgVariableNameParams",
        field("org", &OrgVariableNameParams::org, texts::records::org_name),
        field("name", &OrgVariableNameParams::name, variable_name));
};

struct WriteRepoVariableParams {
    std::string owner, repo, name, value;
    static constexpr auto fields = record("WriteRepoVariableParams",
        repo_scope<WriteRepoVariableParams>(),
        field("name", &WriteRepoVariableParams::name, variable_name),
        field("value", &WriteRepoVariableParams::value, variable_value));
};

struct WriteOrgVariableParams {
    std::string org, name, value;
    static constexpr auto fields = record("WriteOrgVariableParams",
        field("org", &WriteOrgVariableParams::org, texts::records::org_name),
        field("name", &WriteOrgVariableParams::name, variable_name),
        field("value", &WriteOrgVariableParams::value, variable_value));
};

constexpr std::string_view secret_name = "Secret name.";
// Sends the record field name under the API name secretname. It is used by both create_repo_secret
// and delete_repo_secret.
constexpr Rename secret_path{"name", "secretname"};

// data is matched by name like every other field. Its value is also what create_repo_secret strips
// from a failure message.
struct CreateRepoSecretParams {
    std::string owner, repo, name, data;
    static constexpr auto fields = record("CreateRepoSecretParams",
        repo_scope<CreateRepoSecretParams>(),
        field("name", &CreateRepoSecretParams::name, secret_name),
        field("data", &CreateRepoSecretParams::data,
              "Secret value. This is a sensitive credential: it is stored write-only and\n"
              "is never returned by any read tool.")
            .secret());
};

struct RepoSecretNameParams {
    std::string owner, repo, name;
    static constexpr auto fields = record("RepoSecretNameParams",
        repo_scope<RepoSecretNameParams>(),
        field("name", &RepoSecretNameParams::name, secret_name));
};

// Fetches one page per call, without the pages() walk; the caller steps through tasks by raising
// page.
ToolResult list_action_tasks(const ForgejoServer& s, const ListActionTasksParams& p) {
    return answer(s.api(), forgejo::op::ListActionTasks, p, task_page_size);
}

// Forgejo answers 201 with the run, or 204 without one, which renders as "null".
ToolResult dispatch_workflow(const ForgejoServer& s, const DispatchWorkflowParams& p) {
    // workflow travels as workflowfilename. ref, inputs and return_run_info keep their own names,
    // and answer() writes Forgejo's reply text as it comes.
    return answer(s.api(), forgejo::op::DispatchWorkflow, p, {{"workflow", "workflowfilename"}});
}

// pages() fetches every page itself, so no PageSize is given. The text is the items of all pages
// written one page after another.
ToolResult list_repo_variables(const ForgejoServer& s, const RepoParams& p) {
    return answer(pages(s.api(), forgejo::op::getRepoVariablesList, p));
}

ToolResult get_repo_variable(const ForgejoServer& s, const RepoVariableNameParams& p) {
    return answer(s.api(), forgejo::op::getRepoVariable, p, {variable_path});
}

ToolResult list_org_variables(const ForgejoServer& s, const OrgNameParams& p) {
    return answer(pages(s.api(), forgejo::op::getOrgVariablesList, p));
}

ToolResult get_org_variable(const ForgejoServer& s, const OrgVariableNameParams& p) {
    return answer(s.api(), forgejo::op::getOrgVariable, p, {variable_path});
}

// The reply is discarded. If request throws, no acknowledgement is built, and the Error reaches
// the registry unchanged.
ToolResult create_repo_variable(const ForgejoServer& s, const WriteRepoVariableParams& p) {
    request(s.api(), forgejo::op::createRepoVariable, p, {variable_path});
    return acknowledge(Outcome::created, {{"name", p.name}});
}

// The body's "name" stays null: the path names the variable, and an update never renames it.
ToolResult update_repo_variable(const ForgejoServer& s, const WriteRepoVariableParams& p) {
    request(s.api(), forgejo::op::updateRepoVariable, p, {variable_path});
    return acknowledge(Outcome::updated, {{"name", p.name}});
}

// Same shape as the repository form, but the record names the organization instead of owner and
// repo.
ToolResult create_org_variable(const ForgejoServer& s, const WriteOrgVariableParams& p) {
    request(s.api(), forgejo::op::createOrgVariable, p, {variable_path});
    return acknowledge(Outcome::created, {{"name", p.name}});
}

ToolResult update_org_variable(const ForgejoServer& s, const WriteOrgVariableParams& p) {
    request(s.api(), forgejo::op::updateOrgVariable, p, {variable_path});
    return acknowledge(Outcome::updated, {{"name", p.name}});
}

// Only name is echoed back, not the repository, matching every other acknowledgement in this area.
ToolResult delete_repo_variable(const ForgejoServer& s, const RepoVariableNameParams& p) {
    request(s.api(), forgejo::op::deleteRepoVariable, p, {variable_path});
    return acknowledge(Outcome::deleted, {{"name", p.name}});
}

ToolResult delete_org_variable(const ForgejoServer& s, const OrgVariableNameParams& p) {
    request(s.api(), forgejo::op::deleteOrgVariable, p, {variable_path});
    return acknowledge(Outcome::deleted, {{"name", p.name}});
}

// Uses the same full-listing shape as the variable lists. Forgejo's items carry no secret value to
// mask.
ToolResult list_repo_secrets(const ForgejoServer& s, const RepoParams& p) {
    return answer(pages(s.api(), forgejo::op::repoListActionsSecrets, p));
}

// Calls updateRepoSecret for both a new and an existing secret, and always answers created. Only
// an Error is caught; it is rethrown with the same code and with p.data redacted from its quoted
// Forgejo text. Other exceptions pass through unchanged. The acknowledgement carries the name,
// never data.
ToolResult create_repo_secret(const ForgejoServer& s, const CreateRepoSecretParams& p) {
    auto client = s.api();
    try {
        request(client, forgejo::op::updateRepoSecret, p, {secret_path});
    } catch (const Error& failure) {
        throw without_secrets(failure, {p.data});
    }
    return acknowledge(Outcome::created, {{"name", p.name}});
}

// The secret is addressed by name only, through secret_path, so no value is needed to remove it.
ToolResult delete_repo_secret(const ForgejoServer& s, const RepoSecretNameParams& p) {
    request(s.api(), forgejo::op::deleteRepoSecret, p, {secret_path});
    return acknowledge(Outcome::deleted, {{"name", p.name}});
}

}  // namespace

// Adds fifteen tools, each with its tier. The add order here differs from the list in
// tools/all.cpp, which decides the registry's order. The descriptions repeat the page size of 20
// and the write-only nature of secrets, so they change together with task_page_size and the
// handlers.
void add_actions_tools(ToolSet& tools) {
    tools.add("list_action_tasks", Tier::read,
              "List one page of a repository's action tasks (recent workflow runs). 20 per page.", list_action_tasks);
    tools.add("dispatch_workflow", Tier::edit,
              "Dispatch (trigger) a workflow run on a git ref. EDIT tier. Set `return_run_info` to get the run id, "
              "jobs, and run number.",
              dispatch_workflow);
    tools.add("list_repo_variables", Tier::read, "List every action variable on a repository.", list_repo_variables);
    tools.add("get_repo_variable", Tier::read,
              "Read a single repository action variable by name, including its value.", get_repo_variable);
    tools.add("list_org_variables", Tier::read, "List every action variable defined on an organization.",
              list_org_variables);
    tools.add("get_org_variable", Tier::read,
              "Read a single organization action variable by name, including its value.", get_org_variable);
    tools.add("create_repo_variable", Tier::edit, "Create a repository action variable. EDIT tier.",
              create_repo_variable);
    tools.add("update_repo_variable", Tier::edit, "Update a repository action variable's value. EDIT tier.",
              update_repo_variable);
    tools.add("create_org_variable", Tier::edit, "Create an organization action variable. EDIT tier.",
              create_org_variable);
    tools.add("update_org_variable", Tier::edit, "Update an organization action variable's value. EDIT tier.",
              update_org_variable);
    tools.add("delete_repo_variable", Tier::delete_, "Delete a repository action variable by name. DELETE tier.",
              delete_repo_variable);
    tools.add("delete_org_variable", Tier::delete_, "Delete an organization action variable by name. DELETE tier.",
              delete_org_variable);
    // The listing's text is Forgejo's answer as written by answer(pages(...)). This tool adds no
    // filtering of its own.
    tools.add("list_repo_secrets", Tier::read,
              "List a repository's action secrets. Returns metadata (names) only; the Forgejo API never exposes "
              "secret values.",
              list_repo_secrets);
    tools.add("create_repo_secret", Tier::edit,
              "Create or update a repository action secret. EDIT tier. WARNING: the `data` argument is a sensitive "
              "credential; it is stored write-only and is never returned by any read tool. Treat it like a password.",
              create_repo_secret);
    tools.add("delete_repo_secret", Tier::delete_, "Delete a repository action secret by name. DELETE tier.",
              delete_repo_secret);
}

}  // namespace tarnwick::server
