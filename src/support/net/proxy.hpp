// The proxy a request goes through, as libcurl picks it from the environment (no handle is given a proxy of its
// own), so that a request that got no answer can name it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace tarnwick::net {

struct ProxySetting {
    std::string variable;  // the environment variable that names it, as spelled
    std::string value;     // what the variable holds
};

// A variable of the environment; unset and empty alike are nullopt, as libcurl reads them.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// libcurl's rule: a host that no_proxy (else NO_PROXY) names, or "*", is reached directly; else <scheme>_proxy in
// lower case, then in upper case (but never HTTP_PROXY, which a CGI request's Proxy header can set), then
// all_proxy, then ALL_PROXY.
std::optional<ProxySetting> proxy_for(const url::Url& target, const EnvLookup& env);
std::optional<ProxySetting> proxy_for(const url::Url& target);  // the process environment

// A proxy as log lines show it: with http://, libcurl's default, where it names no scheme, then redacted.
std::string shown_proxy(std::string_view value);

}  // namespace tarnwick::net
