#include "kel-client/src/store_notices.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace kel_client {
namespace {

// Only a scheme's word, in any letter case, with a blank after it: no token that Forgejo makes looks so.
TEST(SchemeInFront, IsTheWordOfAnAuthorizationSchemeBeforeABlank) {
    const std::pair<std::string_view, bool> cases[] = {
        {"token 0123abcd", true},  {"Token 0123abcd", true}, {"Bearer 0123abcd", true}, {"BEARER\t0123abcd", true},
        {"bearer  0123abcd", true}, {"0123abcd", false},      {"tokenabcd", false},      {"bearer", false},
        {"Basic 0123abcd", false},  {" token 0123abcd", false}, {"0123 token abcd", false},
    };
    for (const auto& [token, in_front] : cases) EXPECT_EQ(warn_if_scheme_in_front("h", token), in_front) << token;
}

}  // namespace
}  // namespace kel_client
