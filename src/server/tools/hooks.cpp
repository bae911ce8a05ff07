// A repository's webhooks: listing, reading, creation with a checked type and a parsed target URL, editing,
// test deliveries and deletion.
#include <string>

#include "forgejo/shape.hpp"
#include "server/tools/areas.hpp"
#include "support/url/url.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// In the order the refusal lists them.
constexpr std::string_view hook_types[] = {"forgejo", "dingtalk", "discord",  "gitea",      "gogs",     "msteams",
                                           "slack",   "telegram", "feishu",   "wechatwork", "packagist"};
// Used by `delivery_config` whenever `content_type` is unset, both on creation and on an edit that
// sets `url`.
constexpr std::string_view default_content_type = "json";
// A hook's authorization header, which Forgejo sends with each delivery, is a credential: shown only as present.
constexpr forgejo::Masked masked{&forgejo::rec::Hook, "authorization_header", "********"};

// `type` is checked against `hook_types` and `url` is parsed before use. `url` and `content_type`
// are sent inside a `config` object, not as top-level fields.
struct CreateHookParams {
    std::string owner, repo, type, url;
    std::optional<std::string> content_type;
    std::optional<std::vector<std::string>> events;
    std::optional<bool> active;
    std::optional<std::string> branch_filter;
    static constexpr auto fields = record("CreateHookParams",
        repo_scope<CreateHookParams>(),
        field("type", &CreateHookParams::type,
              "Webhook type: `forgejo`, `gitea`, `gogs`, `slack`, `discord`, `dingtalk`,\n"
              "`msteams`, `telegram`, `feishu`, `wechatwork`, or `packagist`."),
        field("url", &CreateHookParams::url, "Target URL the webhook posts to."),
        field("content_type", &CreateHookParams::content_type,
              "POST content type: `json` or `form`. Defaults to `json`."),
        field("events", &CreateHookParams::events, "Events that trigger the webhook (e.g. `push`, `pull_request`)."),
        field("active", &CreateHookParams::active, "`true` activates the webhook. Defaults to active."),
        field("branch_filter", &CreateHookParams::branch_filter, "Branch filter glob; unset means all branches."));
};

// `content_type` reaches the request only together with `url`. Set on its own, it is dropped,
// since `config` is built only when `url` is set.
struct EditHookParams {
    std::string owner, repo;
    std::int64_t id = 0;
    std::optional<std::string> url, content_type;
    std::optional<std::vector<std::string>> events;
    std::optional<bool> active;
    std::optional<std::string> branch_filter;
    static constexpr auto fields = record("EditHookParams",
        repo_scope<EditHookParams>(),
        field("id", &EditHookParams::id, "Webhook id."),
        field("url", &EditHookParams::url, "New target URL; unset leaves the config unchanged."),
        field("content_type", &EditHookParams::content_type,
              "New POST content type (`json` or `form`); applied alongside `url`."),
        field("events", &EditHookParams::events, "Replacement event list; unset leaves it unchanged."),
        field("active", &EditHookParams::active, "New active flag; unset leaves it unchanged."),
        field("branch_filter", &EditHookParams::branch_filter, "New branch filter glob; unset leaves it unchanged."));
};

// `ref` is an optional field of the request built from these parameters.
struct TestHookParams {
    std::string owner, repo;
    std::int64_t id = 0;
    std::optional<std::string> ref;
    static constexpr auto fields = record("TestHookParams",
        repo_scope<TestHookParams>(),
        field("id", &TestHookParams::id, "Webhook id to test."),
        field("ref", &TestHookParams::ref,
              "Commit/branch/tag whose payload to deliver; unset uses the default branch."));
};

// Shared by `get_hook` and `delete_hook`.
struct HookIdParams {
    std::string owner, repo;
    std::int64_t id = 0;
    static constexpr auto fields = record("HookIdParams",
        repo_scope<HookIdParams>(),
        field("id", &HookIdParams::id, "Webhook id."));
};

// Byte for byte: no letter case is folded and nothing is trimmed.
std::string checked_type(const std::string& type) {
    // Returns the caller's text only on an exact match with one of the words.
    for (std::string_view word : hook_types)
        if (type == word) return type;
    // Builds the list for the refusal joined by '|', for example "forgejo|dingtalk|discord|...".
    std::string expected;
    for (std::string_view word : hook_types) {
        if (!expected.empty()) expected += '|';
        expected += word;
    }
    throw Error(rpc_code::invalid_request, "unknown webhook type `" + type + "`; expected " + expected);
}

// What Forgejo is asked to post to: the parsed URL's serialization, not the text as written.
std::string delivery_url(std::string_view url) {
    try {
        // The answer is the href of the parsed URL.
        return url::Url::parse(url).href();
    } catch (const Error& failure) {
        throw Error(rpc_code::invalid_request, "invalid webhook url: " + failure.message());
    }
}

nlohmann::json delivery_config(std::string url, const std::optional<std::string>& content_type) {
    return {{"content_type", content_type.value_or(std::string(default_content_type))}, {"url", std::move(url)}};
}

ToolResult list_hooks(const ForgejoServer& s, const RepoParams& p) {
    // `masked` replaces each hook's `authorization_header` in the answer with asterisks.
    return answer(s.api(), forgejo::op::repoListHooks, request_parts(forgejo::op::repoListHooks, p), &masked);
}

ToolResult get_hook(const ForgejoServer& s, const HookIdParams& p) {
    return answer(s.api(), forgejo::op::repoGetHook, request_parts(forgejo::op::repoGetHook, p), &masked);
}

ToolResult create_hook(const ForgejoServer& s, const CreateHookParams& p) {
    // The type is checked and the URL parsed before the client is obtained, so bad input is
    // refused before any request.
    std::string type = checked_type(p.type);
    nlohmann::json config = delivery_config(delivery_url(p.url), p.content_type);
    auto client = s.api();
    // `url` and `content_type` are kept out of the generated body. The checked `type` and the
    // built `config` are written in afterwards.
    RequestParts parts = request_parts(forgejo::op::repoCreateHook, p, {unsent("url"), unsent("content_type")});
    parts.body["type"] = std::move(type);
    parts.body["config"] = std::move(config);
    return answer(client, forgejo::op::repoCreateHook, std::move(parts), &masked);
}

ToolResult edit_hook(const ForgejoServer& s, const EditHookParams& p) {
    // A JSON null stands for "no config change" when `url` is unset.
    nlohmann::json config = p.url ? delivery_config(*p.url, p.content_type) : nlohmann::json(nullptr);
    auto client = s.api();
    RequestParts parts = request_parts(forgejo::op::repoEditHook, p, {unsent("url"), unsent("content_type")});
    // With `url` unset, the body has no `config` key at all.
    if (!config.is_null()) parts.body["config"] = std::move(config);
    return answer(client, forgejo::op::repoEditHook, std::move(parts), &masked);
}

ToolResult test_hook(const ForgejoServer& s, const TestHookParams& p) {
    // The reply body is not used; the answer is an acknowledgement carrying the hook id.
    request(s.api(), forgejo::op::repoTestHook, p);
    return acknowledge(Outcome::tested, {{"id", p.id}});
}

ToolResult delete_hook(const ForgejoServer& s, const HookIdParams& p) {
    request(s.api(), forgejo::op::repoDeleteHook, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}});
}

}  // namespace

// Listing and reading are read tier; creating, editing and testing are edit tier; deletion is
// delete tier.
void add_hooks_tools(ToolSet& tools) {
    tools.add("list_hooks", Tier::read, "List a repository's webhooks.", list_hooks);
    tools.add("get_hook", Tier::read, "Fetch a single repository webhook by id.", get_hook);
    tools.add("create_hook", Tier::edit,
              "Create a repository webhook. EDIT tier. `type` is forgejo|gitea|slack|discord|... and `url` is the "
              "delivery target.",
              create_hook);
    tools.add("edit_hook", Tier::edit,
              "Edit a repository webhook by id. EDIT tier. Set `url` (with optional `content_type`) to change the "
              "delivery target.",
              edit_hook);
    tools.add("test_hook", Tier::edit, "Trigger a test delivery for a repository webhook. EDIT tier.", test_hook);
    tools.add("delete_hook", Tier::delete_, "Delete a repository webhook by id. DELETE tier.", delete_hook);
}

}  // namespace tarnwick::server
