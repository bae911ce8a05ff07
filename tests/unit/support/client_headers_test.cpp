#include "support/net/client_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/build_info.hpp"

namespace tarnwick::net {
namespace {

TEST(ClientHeaders, TokenValuesThatMayTravelInAHeader) {
    struct Case {
        std::string value;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"token abc", true},          {"token a\tb", true},  {"token \xc3\xa9\xff", true},
        {"token a\nb", false},        {"token a\rb", false}, {std::string("token a\0b", 9), false},
        {"token \x1f", false},        {"token \x7f", false}, {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(header_value_allowed(c.value), c.allowed) << c.value;
}

TEST(ClientHeaders, UserAgentNamesTheCompanionProject) {
    const Header agent = user_agent_header();
    EXPECT_EQ(agent.name, "User-Agent");
    EXPECT_EQ(agent.value, "kel-client/0.8.1 (" + std::string(build::kel_website) + ")");
}

}  // namespace
}  // namespace tarnwick::net
