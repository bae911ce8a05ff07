// Start-up settings: token refusal and listen-address syntax.
#include <gtest/gtest.h>

#include "http/config.hpp"
#include "support/core/error.hpp"

namespace tarnwick::http {
namespace {

// Unset and empty are checked in one loop because both must be refused the same way.
TEST(Token, UnsetOrEmptyRefusesWithTheFullMessage) {
    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        try {
            resolve_token(value);
            FAIL() << "accepted";
        } catch (const Error& e) {
            // The exact length pins the whole message, so any rewording fails here, while the
            // prefix check keeps the failure readable.
            EXPECT_EQ(e.message().size(), 154u);
            EXPECT_TRUE(e.message().starts_with("http transport requires MCP_HTTP_TOKEN"));
            EXPECT_TRUE(e.causes().empty());
        }
    }
    // Only absence and the empty string are refused: a token of spaces is returned as given, not
    // trimmed.
    EXPECT_EQ(resolve_token(std::string("  ")), "  ");
}

TEST(Address, AcceptsIpLiteralsWithPortOnly) {
    const std::pair<const char*, const char*> accepted[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::]:8080", "[::]:8080"},
        {"[::1]:1", "[::1]:1"},
        {"[0:0::1]:80", "[::1]:80"},
        {"127.0.0.1:08080", "127.0.0.1:8080"},
    };
    // Each pair is input and the text `endpoint_text` renders, so normal forms show: "[0:0::1]:80"
    // prints as "[::1]:80" and port "08080" as 8080.
    for (const auto& [text, shown] : accepted) {
        auto endpoint = parse_socket_addr(text);
        ASSERT_TRUE(endpoint) << text;
        EXPECT_EQ(endpoint_text(*endpoint), shown);
    }
    // Refused: a host name, a missing, out-of-range or signed port, unbracketed IPv6, bracketed
    // IPv4, short or zero-padded IPv4, a scope id, surrounding spaces and the empty string.
    for (auto text : {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                      "127.0.0.1:+80", "::1:80", "[::1]", "[::1]80", "[127.0.0.1]:80", "1.2.3:80", "01.2.3.4:80",
                      "[fe80::1%1]:80", " 127.0.0.1:80", "127.0.0.1:80 ", ""})
        EXPECT_FALSE(parse_socket_addr(text)) << text;
}

TEST(Address, DefaultAndRefusal) {
    // With no address given, `resolve_addr` falls back to loopback port 8080.
    EXPECT_EQ(endpoint_text(resolve_addr(std::nullopt)), "127.0.0.1:8080");
    try {
        resolve_addr(std::string("localhost:8080"));
        FAIL() << "accepted";
    } catch (const Error& e) {
        // The refusal wraps the parse failure: the outer message quotes the input, and the syntax
        // reason is its only cause.
        EXPECT_EQ(e.message(), "invalid MCP_HTTP_ADDR `localhost:8080`");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], "invalid socket address syntax");
    }
}

}  // namespace
}  // namespace tarnwick::http
