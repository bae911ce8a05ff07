// One HTTP exchange over libcurl, without following redirects: the piece of the client that knows curl.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/net/http_client.hpp"

namespace tarnwick::net::detail {

struct Exchange {
    std::string method;  // already checked to be one the client supports
    std::string url;     // absolute http or https URL
    const std::vector<Header>* headers = nullptr;  // already checked to be sendable
    const std::optional<std::string>* body = nullptr;
    BodySink* sink = nullptr;  // offered the body of the answer that arrives
    TimeLimits limits;
    BodySource* source = nullptr;  // the body read while it is sent, instead of `body`
};

// ASCII case-insensitive comparison of header names.
bool same_name(std::string_view a, std::string_view b) noexcept;

// Sends one request on a reused handle that no other thread uses meanwhile. Throws TransportError (send,
// body or decode), or what the sink threw.
Response perform(const Exchange& exchange);

}  // namespace tarnwick::net::detail
