// The JSON form of keys.json: the strict reader and the pretty writer the companion tool shares.
#pragma once

#include <string>
#include <string_view>

#include "kel-client/src/keys.hpp"

namespace kel_client {

// Throws tarnwick::Error "<problem> at line L column C".
KeyInfo read_store(std::string_view text);
// Pretty form, two-space indent, "type" first in a login, expiry in UTC, no final line end.
std::string write_store(const KeyInfo& store);

}  // namespace kel_client
