// The MCP server object: the Forgejo base URL, the tool registry and the two write tiers.
// Immutable after construction; copies share the registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/url/url.hpp"

namespace forgejo { class Client; }
namespace kel_client { struct AccessEnv; struct KeyInfo; }

namespace tarnwick::server {

class Registry;

// FORGEJO_HOST as start-up reads it; nullopt when it is unset or not UTF-8, and the built-in default applies.
std::optional<std::string_view> forgejo_host_from_env();

class ForgejoServer {
public:
    // Reads FORGEJO_HOST (built-in default when unset or not UTF-8), parses it, builds the registry.
    // Throws Error with the URL parser's text when it does not parse.
    static ForgejoServer from_env_with_policy(bool allow_edit, bool allow_delete);

    // The registry of every tool that is built, in registration order; from_env_with_policy calls it once.
    static std::shared_ptr<const Registry> tool_router();

    ForgejoServer(url::Url host, std::shared_ptr<const Registry> registry, bool allow_edit, bool allow_delete);

    const url::Url& host() const noexcept { return host_; }
    bool allow_edit() const noexcept { return allow_edit_; }
    bool allow_delete() const noexcept { return allow_delete_; }
    const Registry& registry() const noexcept { return *registry_; }

    // "tools/list": {"tools": [...]} sorted by name.
    nlohmann::json list_tools() const;
    // Its compact text, shared by every copy.
    const std::string& list_tools_text() const noexcept;
    // "tools/call" with the request's params object: the tool result object, or throws Error whose
    // code() and message() form the JSON-RPC error.
    nlohmann::json call_tool(const nlohmann::json& params) const;
    // The same call giving only the text of the result's one text item, for a transport that writes
    // the result around it. The arguments' strings are moved out of `params`, not copied.
    std::string run_tool(nlohmann::json& params) const;

    // Tier gates: throw Error(-32600) with the EDIT / DELETE refusal.
    void require_edit() const;
    void require_delete() const;
    // A Forgejo client built for this call from a fresh read of the credential store.
    forgejo::Client api() const;
    // The same, leaving in `keys` the store as the client uses it (its token included).
    forgejo::Client api(kel_client::KeyInfo& keys) const;

private:
    url::Url host_;
    std::shared_ptr<const Registry> registry_;
    // Where the credential store lives, found once when nothing but the environment decides it.
    std::shared_ptr<const kel_client::AccessEnv> store_env_;
    bool allow_edit_ = false;
    bool allow_delete_ = false;
};

}  // namespace tarnwick::server
