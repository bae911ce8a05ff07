#include "kel-client/src/url_resolve.hpp"

namespace kel_client {

std::string_view host_name(const tarnwick::url::Url& url) {
    const std::string_view path = url.path();
    // Both views point into href; without a host the key starts with the path.
    const char* begin = url.has_host() ? url.host().data() : path.data();
    const char* end = path.data() + path.size();
    std::string_view key(begin, static_cast<std::size_t>(end - begin));
    if (!key.empty() && key.back() == '/') key.remove_suffix(1);
    return key;
}

}  // namespace kel_client
