// The host key under which a login is filed: host, ":port" when not the scheme's default, and path,
// without scheme, credentials, query or fragment, and with one trailing "/" removed.
#pragma once

#include <string_view>

#include "support/url/url.hpp"

namespace kel_client {

// A view into url.href().
std::string_view host_name(const tarnwick::url::Url& url);

}  // namespace kel_client
