// Warnings about the credential store on standard error: a host key with no login, a file others can read,
// a file rewritten from an earlier copy. The store is read on every call, so the first two are said once per
// process (per host key, per file).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kel-client/src/keys.hpp"

namespace kel_client {

void warn_no_login(const KeyInfo& store, std::string_view host_key,
                   const std::optional<std::filesystem::path>& keys_file);

// Says so when group or others have any access to `keys_file`; the file is used all the same.
void warn_if_open_to_others(const std::filesystem::path& keys_file);

// Says that `keys_file` could not be read again for `reason` after a token refresh, and so was written from the
// copy read before the token request.
void warn_rewritten_from_earlier_copy(const std::filesystem::path& keys_file, std::string_view reason);

}  // namespace kel_client
