// Warnings about the credential store on standard error: a host key with no login, a file others can read.
// The store is read on every call, so each is said once per process (per host key, per file).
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

}  // namespace kel_client
