/*
 * Decides write permissions and transport from serve flags and environment variables. An
 * environment value that is not well-formed UTF-8 counts as unset, the same as a missing variable.
 */
#include "tiers.hpp"

#include <cstdlib>
#include <cstring>

#include "support/core/utf8.hpp"

namespace tarnwick {
namespace {

// Only a is lowercased, so b must already be lowercase; every caller here passes a lowercase
// literal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Returns nullptr both for an unset variable and for a malformed one.
const char* utf8_env(const char* name) {
    const char* value = std::getenv(name);
    return value && well_formed_utf8(value) ? value : nullptr;
}

}  // namespace

bool env_truthy(const char* name) {
    const char* value = utf8_env(name);
    if (!value) return false;
    std::string_view v = value;
    return v == "1" || ascii_iequals(v, "true");
}

std::pair<bool, bool> resolve_policy(const ServeArgs& args) {
    const bool edit = args.allow_edit || env_truthy("MCP_ALLOW_EDIT");
    const bool del = args.allow_delete || env_truthy("MCP_ALLOW_DELETE");
    const bool global = args.allow_global_write || env_truthy("MCP_ALLOW_GLOBAL_WRITE");
    // Each permission is the flag or the variable, so either source can only grant. The global
    // grant turns on both, while edit and delete each grant only themselves.
    return {edit || global, del || global};
}

bool http_transport_selected() {
    const char* value = utf8_env("MCP_TRANSPORT");
    return value && ascii_iequals(value, "http");
}

}  // namespace tarnwick
