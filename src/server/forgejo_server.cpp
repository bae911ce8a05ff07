/*
 * Builds the server object from the environment and runs "tools/call" requests against its
 * registry. from_env_with_policy reads FORGEJO_HOST and parses it, and the constructor then looks
 * up the credential store's location once if the environment alone decides it. run_tool checks the
 * shape of the params, finds the tool and maps what the tool throws onto JSON-RPC errors.
 * call_tool wraps run_tool's text in a result object, and the two require_ methods gate the write
 * tiers.
 */
#include "server/forgejo_server.hpp"

#include <cstdlib>
#include <exception>
#include <string_view>

#include "kel-client/src/refresh.hpp"
#include "server/registry.hpp"
#include "support/core/error.hpp"
#include "support/core/quote.hpp"
#include "support/core/texts/dispatch.hpp"
#include "support/core/texts/start_warnings.hpp"
#include "support/core/texts/tiers.hpp"
#include "support/core/utf8.hpp"
#include "support/net/http_client.hpp"
#include "support/platform/platform.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::server {

using nlohmann::json;

namespace {

// The result shape call_tool answers with: a single text item, with isError always false, since
// failures leave as thrown Error instead.
json text_result(std::string text) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

}  // namespace

std::optional<std::string_view> forgejo_host_from_env() {
    const char* value = std::getenv("FORGEJO_HOST");
    // A value that is not UTF-8 counts as unset, so the built-in default host is parsed in its
    // place.
    if (value == nullptr || !well_formed_utf8(value)) return std::nullopt;
    return value;
}

ForgejoServer ForgejoServer::from_env_with_policy(bool allow_edit, bool allow_delete) {
    namespace txt = texts::start_warnings;
    const auto setting = forgejo_host_from_env();
    std::optional<url::Url> host;
    try {
        host = url::Url::parse(setting.value_or(build::default_forgejo_host));
    } catch (const Error& e) {
        // Start-up's report: the parser's text beneath the variable it came from and what that holds.
        if (!setting) throw;
        throw e.context(std::string(txt::not_a_url_head) + tarnwick::quoted(url::redacted(*setting)) +
                        std::string(txt::not_a_url_tail));
    }
    return ForgejoServer(std::move(*host), tool_router(), allow_edit, allow_delete);
}

ForgejoServer::ForgejoServer(url::Url host, std::shared_ptr<const Registry> registry, bool allow_edit,
                             bool allow_delete)
    : host_(std::move(host)), registry_(std::move(registry)), allow_edit_(allow_edit), allow_delete_(allow_delete) {
    // Otherwise store_env_ stays null and api() looks up the environment afresh on each call.
    if (platform::user_dirs_from_environment())
        store_env_ = std::make_shared<const kel_client::AccessEnv>(kel_client::default_env(net::send));
}

json ForgejoServer::list_tools() const { return registry_->list_tools(); }

const std::string& ForgejoServer::list_tools_text() const noexcept { return registry_->list_tools_text(); }

json ForgejoServer::call_tool(const json& params) const {
    // A copy, because run_tool moves the argument strings out of what it is given, and params is
    // const here.
    json taken = params;
    return text_result(run_tool(taken));
}

std::string ForgejoServer::run_tool(json& params) const {
    namespace txt = texts::dispatch;
    if (!params.is_object()) throw Error(rpc_code::invalid_params, std::string(txt::params_not_object));
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        throw Error(rpc_code::invalid_params, std::string(txt::name_not_string));
    auto arguments = params.find("arguments");
    // A missing or null "arguments" runs the tool with an empty object; any other non-object is
    // refused.
    const bool absent = arguments == params.end() || arguments->is_null();
    if (!absent && !arguments->is_object())
        throw Error(rpc_code::invalid_params, std::string(txt::arguments_not_object));
    auto task = params.find("task");
    const bool wants_task = task != params.end() && !task->is_null();

    const ToolEntry* entry = registry_->find(name->get_ref<const std::string&>());
    // Checked before the tool lookup: a known tool asked for a task gets invalid_params, an
    // unknown one internal_error.
    if (wants_task) {
        if (entry) throw Error(rpc_code::invalid_params, std::string(txt::task_unsupported));
        throw Error(rpc_code::internal_error, std::string(txt::task_not_implemented));
    }
    if (!entry) throw Error(rpc_code::invalid_params, std::string(txt::tool_not_found));

    try {
        // Declared here so the empty object lives through entry->run, which takes a reference to
        // it.
        json no_arguments = json::object();
        return entry->run(*this, absent ? no_arguments : *arguments);
    } catch (const Error& e) {
        // Rebuilt from code and message alone, dropping any context the error gathered on its way
        // up.
        throw Error(e.code(), e.message());  // a tool's error carries its top-level text only
    } catch (const std::exception& e) {
        throw Error(rpc_code::internal_error, e.what());
    }
}

void ForgejoServer::require_edit() const {
    if (!allow_edit_) throw Error(rpc_code::invalid_request, std::string(texts::edit_refused));
}

void ForgejoServer::require_delete() const {
    if (!allow_delete_) throw Error(rpc_code::invalid_request, std::string(texts::delete_refused));
}

}  // namespace tarnwick::server
