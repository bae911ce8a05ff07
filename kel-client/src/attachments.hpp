// Download of an attachment's bytes from its browser URL.
#pragma once

#include <optional>
#include <string>

#include "kel-client/src/keys.hpp"
#include "support/url/url.hpp"

namespace kel_client {

// GETs `url` and gives the whole body. The token goes along only when `url` has the origin (scheme,
// host, port) of `base`, the configured instance, so a link elsewhere never receives it.
std::string download_attachment(const tarnwick::url::Url& url, const tarnwick::url::Url& base,
                                std::optional<std::string> token, const Transport& transport = tarnwick::net::send);

}  // namespace kel_client
