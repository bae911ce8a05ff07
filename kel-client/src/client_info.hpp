// OAuth client ids of the companion tool per instance: the user's "client_ids" file first, then the
// table fixed at build time.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace kel_client {

// Client id for the instance of `url`; throws tarnwick::Error when the client-id file cannot be parsed.
std::optional<std::string> get_client_info_for(const tarnwick::url::Url& url);
// The same with an explicit client-id file (nullopt: no file).
std::optional<std::string> get_client_info_for(const tarnwick::url::Url& url,
                                               const std::optional<std::filesystem::path>& client_ids_file);

// Lines of "host-key client-id", "#" comments; throws "missing client id on line N".
std::map<std::string, std::string> parse_client_info_file(std::string_view text);

// The build-time table, from "host=id;host=id" (blank entries skipped).
std::map<std::string, std::string> parse_builtin_client_ids(std::string_view setting);

}  // namespace kel_client
