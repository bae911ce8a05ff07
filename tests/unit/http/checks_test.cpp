// Header checks of /mcp: bearer token, Host, media types and protocol versions, each a table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/bearer.hpp"
#include "http/checks.hpp"

namespace tarnwick::http {
namespace {

// One row: a label, the Authorization value (nullopt when the header is absent), and the verdict
// expected from check.
struct BearerCase {
    const char* name;
    std::optional<std::string> header;
    BearerVerdict verdict;
};

// Only "Bearer" in that exact case, one blank, then exactly the token gives match. A wrong scheme,
// a tab or a missing blank gives not_bearer. The right scheme followed by anything else gives
// other_token, including an empty token, extra or trailing blanks, a prefix, or the same length
// with one byte changed. An absent header gives missing.
TEST(Bearer, OnlyTheExactSchemeAndTokenMatchAndARefusalSaysWhatCameInstead) {
    const std::string token = "s3cret-token";
    const BearerToken expected(token);
    using enum BearerVerdict;
    const BearerCase cases[] = {
        {"right token", "Bearer s3cret-token", match},
        {"missing header", std::nullopt, missing},
        {"empty value", "", not_bearer},
        {"scheme only", "Bearer ", other_token},
        {"lower-case scheme", "bearer s3cret-token", not_bearer},
        {"upper-case scheme", "BEARER s3cret-token", not_bearer},
        {"no blank", "Bearers3cret-token", not_bearer},
        {"two blanks", "Bearer  s3cret-token", other_token},
        {"tab instead of blank", "Bearer\ts3cret-token", not_bearer},
        {"trailing blank", "Bearer s3cret-token ", other_token},
        {"wrong token of the same length", "Bearer s3cret-tokeN", other_token},
        {"token prefix", "Bearer s3cret", other_token},
        {"other scheme", "Basic s3cret-token", not_bearer},
        {"non-ASCII byte", "Bearer s3cret-tok\xc3\xa9n", other_token},
        {"control byte", std::string("Bearer s3cret-token\x01", 20), other_token},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        if (c.header) value = *c.header;
        EXPECT_EQ(expected.check(value), c.verdict) << c.name;
        // matches must be true exactly when check says match.
        EXPECT_EQ(expected.matches(value), c.verdict == match) << c.name;
    }
}

TEST(Bearer, TokenIsTakenAsSetWithBlanksAndTabs) {
    // Nothing is trimmed: a token of blanks, or one with a tab inside, must be presented exactly.
    EXPECT_TRUE(BearerToken("   ").matches(std::string_view("Bearer    ")));
    // The token is three blanks, so two blanks after the scheme do not match.
    EXPECT_FALSE(BearerToken("   ").matches(std::string_view("Bearer  ")));
    EXPECT_TRUE(BearerToken("a\tb").matches(std::string_view("Bearer a\tb")));
}

// Header names match in any case, whitespace after the colon is skipped but trailing blanks are
// kept, and the first of two values wins. Names that only contain "Authorization" do not count,
// nor does the request line. An empty value yields "" rather than nullopt.
TEST(Bearer, FirstAuthorizationValueIsTakenAsSent) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"GET /mcp HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n", "Bearer t"},
        {"GET /mcp HTTP/1.1\r\nauthorization:Bearer t\r\n\r\n", "Bearer t"},
        {"GET /mcp HTTP/1.1\r\nAUTHORIZATION: \t Bearer t \r\n\r\n", "Bearer t "},
        {"GET /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n", "Bearer a"},
        {"GET /mcp HTTP/1.1\r\nX-Authorization: Bearer t\r\n\r\n", std::nullopt},
        {"GET /mcp HTTP/1.1\r\nAuthorizations: Bearer t\r\n\r\n", std::nullopt},
        {"GET /Authorization: HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /mcp HTTP/1.1\r\nAuthorization:\r\n\r\n", ""},
    };
    for (const auto& [raw, expected] : cases) {
        auto got = first_authorization(raw);
        ASSERT_EQ(got.has_value(), expected.has_value()) << raw;
        if (got) {
            EXPECT_EQ(*got, *expected) << raw;
        }
    }
}

TEST(Host, AllowsOnlyLoopbackNamesWithAnyPort) {
    const std::pair<std::optional<std::string>, HostVerdict> cases[] = {
        {"localhost", HostVerdict::allowed},
        {"localhost:8080", HostVerdict::allowed},
        {"LOCALHOST:1", HostVerdict::allowed},
        {"LocalHost", HostVerdict::allowed},
        {"127.0.0.1", HostVerdict::allowed},
        {"127.0.0.1:65535", HostVerdict::allowed},
        {"[::1]", HostVerdict::allowed},
        {"[::1]:8080", HostVerdict::allowed},
        {"example.com", HostVerdict::forbidden},
        {"example.com:8080", HostVerdict::forbidden},
        {"127.0.0.2", HostVerdict::forbidden},
        {"[::2]:80", HostVerdict::forbidden},
        {"localhost.", HostVerdict::forbidden},
        {"localhost.example.com", HostVerdict::forbidden},
        {std::nullopt, HostVerdict::missing},
        {"local\xc3\xa9host", HostVerdict::bad_encoding},
        {std::string("localhost\0", 10), HostVerdict::bad_encoding},
        {"", HostVerdict::invalid},
        {"localhost:abc", HostVerdict::invalid},
        {"localhost:99999", HostVerdict::invalid},
        {"local host", HostVerdict::invalid},
        {"user@localhost", HostVerdict::invalid},
        {"localhost/path", HostVerdict::invalid},
        {"[::1", HostVerdict::invalid},
        {"::1", HostVerdict::invalid},
        {"[::1]x", HostVerdict::invalid},
    };
    for (const auto& [header, verdict] : cases) {
        std::optional<std::string_view> value;
        if (header) value = *header;
        // Absent headers are labelled "<missing>" in failure output.
        EXPECT_EQ(check_host(value), verdict) << (header ? *header : "<missing>");
    }
}

// Types match in any case with parameters ignored, and wildcards admit their range. A quality of 0
// or 0.0 excludes a type while 0.5 still admits it. Longer names that only start with a wanted
// type do not match.
TEST(Accept, AdmitsExactTypesWildcardsAndSkipsZeroQuality) {
    struct Case {
        const char* accept;
        bool json, events;
    };
    const Case cases[] = {
        {"application/json, text/event-stream", true, true},
        {"text/event-stream,application/json", true, true},
        {"Application/JSON; charset=utf-8, TEXT/EVENT-STREAM", true, true},
        {"*/*", true, true},
        {"application/*, text/*", true, true},
        {"application/json", true, false},
        {"text/event-stream", false, true},
        {"text/html", false, false},
        {"", false, false},
        {"application/json;q=0, text/event-stream", false, true},
        {"application/json;q=0.5, text/event-stream;q=0.0", true, false},
        {"application/jsonx, text/event-streams", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepts(c.accept, "application/json"), c.json) << c.accept;
        EXPECT_EQ(accepts(c.accept, "text/event-stream"), c.events) << c.accept;
    }
}

// Matches in any case with optional parameters, but not other subtypes that only start with
// "json".
TEST(ContentType, OnlyApplicationJsonWithOptionalParameters) {
    EXPECT_TRUE(is_json_content_type("application/json"));
    EXPECT_TRUE(is_json_content_type("application/json; charset=utf-8"));
    EXPECT_TRUE(is_json_content_type("Application/Json"));
    EXPECT_FALSE(is_json_content_type("text/plain"));
    EXPECT_FALSE(is_json_content_type("application/json-seq"));
    EXPECT_FALSE(is_json_content_type(""));
}

TEST(ProtocolVersion, KnownVersionsOnly) {
    for (auto v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) EXPECT_TRUE(supported_protocol_version(v)) << v;
    // Only exact listed strings pass; a trailing blank or an unlisted date is refused.
    for (auto v : {"", "2025-01-01", "2025-06-18 ", "latest"}) EXPECT_FALSE(supported_protocol_version(v)) << v;
}

}  // namespace
}  // namespace tarnwick::http
