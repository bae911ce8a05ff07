/*
 * Exposes the core UTF-8 well-formedness check under the server namespace, forwarding it
 * unchanged.
 */
#include "server/utf8.hpp"

#include "support/core/utf8.hpp"

namespace tarnwick::server {

bool well_formed_utf8(std::string_view bytes) noexcept { return tarnwick::well_formed_utf8(bytes); }

}  // namespace tarnwick::server
