/*
 * Checks how resolve_policy turns the serve flags and the MCP_ALLOW_* variables into a pair of
 * edit and delete permissions, how env_truthy reads a variable, and how http_transport_selected
 * reads MCP_TRANSPORT. Each case sets or clears the variables through setenv and unsetenv before
 * calling, and the variables are cleared afterwards, so neither cases nor tests see one another's
 * values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tiers.hpp"

namespace {

using tarnwick::ServeArgs;

// Values for the three variables in the order edit, delete, global write; nullopt means the
// variable is unset.
struct Env {
    std::optional<std::string> edit, del, global;
};

// Clears the variable when there is no value, so a case never inherits a value left by the case
// before it.
void apply(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

struct PolicyCase {
    const char* what;
    ServeArgs flags;
    Env env;
    bool edit, del;
};

// Among the values tried, "1" and "true" in any case count as true, while surrounding blanks,
// "yes", "on", "01" and "" do not. A flag grants even when its variable says "0". Delete never
// brings edit, and global write, whether by flag or by variable, grants both.
TEST(ResolvePolicy, FlagsGrantVariablesGrantNothingRevokes) {
    const PolicyCase cases[] = {
        {"nothing set", {}, {}, false, false},
        {"TRUE in capitals", {}, {"TRUE"}, true, false},
        {"mixed case tRuE", {}, {"tRuE"}, true, false},
        {"leading blank", {}, {" 1"}, false, false},
        {"trailing blank", {}, {"1 "}, false, false},
        {"yes", {}, {"yes"}, false, false},
        {"on", {}, {"on"}, false, false},
        {"01", {}, {"01"}, false, false},
        {"empty", {}, {""}, false, false},
        {"flag wins over variable 0", {true, false, false}, {"0"}, true, false},
        {"delete alone does not imply edit", {}, {std::nullopt, "1"}, false, true},
        {"delete flag alone", {false, true, false}, {}, false, true},
        {"global flag", {false, false, true}, {}, true, true},
        {"global variable beats edit 0", {}, {"0", std::nullopt, "true"}, true, true},
    };
    for (const auto& c : cases) {
        apply("MCP_ALLOW_EDIT", c.env.edit);
        apply("MCP_ALLOW_DELETE", c.env.del);
        apply("MCP_ALLOW_GLOBAL_WRITE", c.env.global);
        auto [edit, del] = tarnwick::resolve_policy(c.flags);
        EXPECT_EQ(edit, c.edit) << c.what;
        EXPECT_EQ(del, c.del) << c.what;
    }
    ::unsetenv("MCP_ALLOW_EDIT");
    ::unsetenv("MCP_ALLOW_DELETE");
    ::unsetenv("MCP_ALLOW_GLOBAL_WRITE");
}

TEST(EnvTruthy, InvalidUtf8CountsAsUnset) {
    ::setenv("TARNWICK_TEST_TRUTHY", "1\xff", 1);
    // The value starts with "1", but its invalid UTF-8 byte makes the whole variable read as
    // unset.
    EXPECT_FALSE(tarnwick::env_truthy("TARNWICK_TEST_TRUTHY"));
    ::unsetenv("TARNWICK_TEST_TRUTHY");
}

TEST(HttpTransportSelected, OnlyHttpInAnyCase) {
    // Only the word http matches, in any case; blanks around it, https, stdio, an empty value, an
    // unset variable and invalid UTF-8 all select nothing.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"http", true}, {"HTTP", true}, {"Http", true}, {"https", false},
        {" http", false},      {"http ", false}, {"stdio", false}, {"", false}, {"htt\xff", false}};
    for (const auto& [value, expected] : cases) {
        apply("MCP_TRANSPORT", value);
        EXPECT_EQ(tarnwick::http_transport_selected(), expected) << value.value_or("<unset>");
    }
    ::unsetenv("MCP_TRANSPORT");
}

}  // namespace
