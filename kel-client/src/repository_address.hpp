// A host setting that looks like a repository's web address rather than the instance's base URL.
#pragma once

#include <optional>
#include <string>

#include "support/url/url.hpp"

namespace kel_client {

// The instance's base URL (without user info or a final "/") when the path of the http or https URL `host` looks like
// a repository's web address: it is owner/name alone, or ends in a clone address's name.git, or owner/name is
// followed by one of a repository's own pages (src, issues, ...). A single segment is never taken for one: Forgejo
// may be served below a path.
std::optional<std::string> repository_base(const tarnwick::url::Url& host);

}  // namespace kel_client
