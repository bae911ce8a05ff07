// Direct checks of the URL record: components, resolution, helpers, and the inputs where the
// reference parser in the differential test is known to stray from the standard.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/core/error.hpp"
#include "support/core/texts/url.hpp"
#include "support/url/url.hpp"

namespace {

using tarnwick::url::Url;
namespace txt = tarnwick::texts::url;

std::string failure_of(std::string_view input, const Url* base = nullptr) {
    try {
        return "parsed as " + Url::parse(input, base).href();
    } catch (const tarnwick::Error& e) {
        return e.message();
    }
}

TEST(UrlComponents, AccessorsSliceTheSerialization) {
    struct Case {
        const char* input;
        const char *scheme, *username, *password, *host;
        std::optional<std::uint16_t> port, port_or_default;
        const char* path;
        std::optional<std::string_view> query, fragment;
        bool has_host, special, opaque;
    };
    const Case cases[] = {
        {"https://user:pa%20ss@Example.COM:8443/a/b?q=1#frag", "https", "user", "pa%20ss", "example.com", 8443, 8443,
         "/a/b", "q=1", "frag", true, true, false},
        {"https://h", "https", "", "", "h", std::nullopt, 443, "/", std::nullopt, std::nullopt, true, true, false},
        {"http://:secret@h:80/?#", "http", "", "secret", "h", std::nullopt, 80, "/", "", "", true, true, false},
        {"ws://[::1]:81/x", "ws", "", "", "[::1]", 81, 81, "/x", std::nullopt, std::nullopt, true, true, false},
        {"file:///C:/x", "file", "", "", "", std::nullopt, std::nullopt, "/C:/x", std::nullopt, std::nullopt, true,
         true, false},
        {"sc://h:7", "sc", "", "", "h", 7, 7, "", std::nullopt, std::nullopt, true, false, false},
        {"sc:/.//x?y", "sc", "", "", "", std::nullopt, std::nullopt, "//x", "y", std::nullopt, false, false, false},
        {"mailto:a@b?subject=hi#top", "mailto", "", "", "", std::nullopt, std::nullopt, "a@b", "subject=hi", "top",
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = Url::parse(c.input);
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.username(), c.username);
        EXPECT_EQ(u.password(), c.password);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.port_or_known_default(), c.port_or_default);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.fragment(), c.fragment);
        EXPECT_EQ(u.has_host(), c.has_host);
        EXPECT_EQ(u.is_special(), c.special);
        EXPECT_EQ(u.has_opaque_path(), c.opaque);
    }
}

TEST(UrlJoin, TokenEndpointAgainstInstanceBases) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/forgejo", "https://h/login/oauth/access_token"},
        {"https://h/forgejo/", "https://h/forgejo/login/oauth/access_token"},
        {"https://h/forgejo?x=1#f", "https://h/login/oauth/access_token"},
        {"https://u:p@h:8443/git/", "https://u:p@h:8443/git/login/oauth/access_token"},
    };
    for (const auto& [base, expected] : cases) {
        SCOPED_TRACE(base);
        auto joined = Url::parse(base).join("login/oauth/access_token");
        EXPECT_EQ(joined.href(), expected);
        EXPECT_EQ(joined.query(), std::nullopt);
    }
}

TEST(UrlJoin, ReferenceAgainstOpaqueBase) {
    auto base = Url::parse("mailto:a@b?x");
    EXPECT_EQ(base.join("#top").href(), "mailto:a@b?x#top");
    EXPECT_EQ(failure_of("other", &base), txt::relative_with_opaque_base);
}

// The reference parser in the differential test gets these wrong; they follow the standard here.
TEST(UrlStandard, CasesWhereTheReferenceStrays) {
    const std::pair<const char*, const char*> parsed[] = {
        {"sc:/..", "sc:/"},                    // ".." at the end still leaves one empty segment
        {"sc://h/%2e%2e", "sc://h/"},
        {"sc:/a/.9/..", "sc:/a/"},             // a segment that merely starts with "." is still popped
        {"file:///C:c|/..", "file:///"},       // only a two-letter segment is a drive letter
        {"file:/h:21/../x", "file:///x"},
    };
    for (const auto& [input, expected] : parsed) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Url::parse(input).href(), expected);
    }
    const std::pair<const char*, std::string_view> refused[] = {
        {"http://h\u0627/", txt::invalid_idna},   // mixes left-to-right and Arabic letters in one label
        {"http://1\u05d0/", txt::invalid_idna},   // a right-to-left label may not start with a digit
        {"http://xn--xn--/", txt::invalid_idna},  // punycode that decodes to plain ASCII
    };
    for (const auto& [input, expected] : refused) {
        SCOPED_TRACE(input);
        EXPECT_EQ(failure_of(input), expected);
    }
    auto opaque = Url::parse("sc:o");
    EXPECT_EQ(failure_of("x#y", &opaque), txt::relative_with_opaque_base);
}

// Everything a URL's accessors tell, or the failure text.
std::string reading_of(std::string_view input) {
    try {
        const Url u = Url::parse(input);
        auto shown = [](std::optional<std::string_view> part) { return part ? "[" + std::string(*part) + "]" : "-"; };
        auto number = [](std::optional<std::uint16_t> port) { return port ? std::to_string(*port) : "-"; };
        return u.href() + " | " + std::string(u.scheme()) + " | " + std::string(u.username()) + " | " +
               std::string(u.password()) + " | " + std::string(u.host()) + " | " + number(u.port()) + " | " +
               std::string(u.path()) + " | " + shown(u.query()) + " | " + shown(u.fragment()) + " | " +
               (u.has_host() ? "host" : "no host") + (u.has_opaque_path() ? " opaque" : "");
    } catch (const tarnwick::Error& e) {
        return e.message();
    }
}

// Input already in its serialized form skips the parser's walk; a leading blank, which the parser drops,
// sends the same input through the whole parser, so both readings must agree.
TEST(UrlInput, SerializedInputReadsAsThroughTheWholeParser) {
    const char* schemes[] = {"https://", "http://", "HTTP://", "ftp://", "ws://", "https:/", "https:", "ssh://",
                             "SSH://", "ssh:/"};
    const char* hosts[] = {"forge.example", "f", "Forge.example", "xn--nxasmq6b.example", "a.xn--x", "a..b", ".a",
                           "a.", "1.2.3.4", "127.0.0.1", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3.400", "01.2.3.4",
                           "1.2.3.04", "1.2.3", "1.2.3.4.5", "1.2.3.4.", "1.2.3.a", "a.2.3.4", "0x7f.0.0.1", "1.2.3.0x4",
                           "1e1.2.3.4", "a.1b", "a.0x1", "a.b1", "a-b.c-", "a_b.c", "[::1]", "a%41.b", "",
                           "u@h", "u:p@h", "h\\x", "h\tx", "git@Forge.Example", "@h", "u.v-w_x~y@h", "u!@h",
                           "u@@h", "u@", "u@h_x", "u@H%41"};
    const char* ports[] = {"", ":", ":80", ":443", ":8080", ":0", ":080", ":65535", ":65536", ":123456", ":8a"};
    const char* paths[] = {"", "/", "/a", "/a/", "//a", "/./a", "/../a", "/a/.", "/a/..", "/a/%2e/", "/a/%2E%2e",
                           "/.a/..b", "/a b", "/a\\b", "/\xc3\xa9", "/a%zz", "/{x}", "/a|b^", "/`", "/~!$&'()*+,;=:@",
                           "/a\"b", "/a<b>", "/\x7f", "/a\nb"};
    const char* queries[] = {"", "?", "?a=b", "?a'b", "?a b", "?a\"b", "?a`b{}", "?\xc3\xa9", "?/..?"};
    const char* fragments[] = {"", "#", "#f", "#a`b", "#a b", "#a#b", "#?x", "#\xc3\xa9", "#<>"};
    std::vector<std::string> inputs;
    for (const char* scheme : schemes)
        for (const char* host : hosts)
            for (const char* port : ports) inputs.push_back(std::string(scheme) + host + port + "/p?q#f");
    for (const char* path : paths)
        for (const char* query : queries)
            for (const char* fragment : fragments) {
                inputs.push_back(std::string("https://forge.example") + path + query + fragment);
                inputs.push_back(std::string("http://a.b:8080") + path + query + fragment);
                inputs.push_back(std::string("ssh://git@Forge.example") + path + query + fragment);
            }
    for (const std::string& input : inputs) EXPECT_EQ(reading_of(input), reading_of(" " + input)) << input;
}

TEST(UrlInput, IllFormedUtf8BecomesReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h/\xFF", "http://h/%EF%BF%BD"},
        {"http://h/?\xE2\x82", "http://h/?%EF%BF%BD"},                // a cut-off sequence is one character
        {"http://h/#\xC0\xAF", "http://h/#%EF%BF%BD%EF%BF%BD"},       // an overlong form is two
        {"sc:\xED\xA0\x80", "sc:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},         // an encoded surrogate is three
        {"http://h/\xC3\xA9\xFF", "http://h/%C3%A9%EF%BF%BD"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(Url::parse(input).href(), expected);
    }
    EXPECT_EQ(failure_of("http://\xFF/"), txt::invalid_idna);
}

TEST(UrlInput, FourGigabytesIsRefusedBeforeReading) {
    constexpr std::size_t four_gb = std::size_t{1} << 32;
    // Untouched anonymous pages cost no memory; the parser must refuse before it reads any.
    void* block = mmap(nullptr, four_gb, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    EXPECT_EQ(failure_of(std::string_view(static_cast<const char*>(block), four_gb)), txt::too_long);
    munmap(block, four_gb);
}

TEST(UrlErrors, FailureRecordsTheCallersPositionAndDefaultCode) {
    for (const char* input : {"no scheme", "http://a b/", "http://[::1/", "http://1.2.3.256/", "http://h:x/"}) {
        SCOPED_TRACE(input);
        std::uint_least32_t line = 0;
        try {
            line = __LINE__, (void)Url::parse(input);
            ADD_FAILURE() << "parsed";
        } catch (const tarnwick::Error& e) {
            EXPECT_TRUE(e.causes().empty());
            EXPECT_EQ(e.code(), tarnwick::rpc_code::internal_error);
            EXPECT_EQ(e.location().line(), line);
            EXPECT_TRUE(std::string_view(e.location().file_name()).ends_with("url_test.cpp"));
        }
    }
    EXPECT_FALSE(Url::try_parse("https://"));
    EXPECT_EQ(Url::try_parse(" https://h ")->href(), "https://h/");
}

TEST(UrlHelpers, EncodePathSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"100%", "100%25"},
        {"+?#&=:@", "%2B%3F%23%26%3D%3A%40"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"..", ".."},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(tarnwick::url::encode_path_segment(input), expected);
}

TEST(UrlHelpers, FormUrlencode) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a b", "a+b"},
        {"AZaz09*-._", "AZaz09*-._"},
        {"~!'()", "%7E%21%27%28%29"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"caf\xC3\xA9\n", "caf%C3%A9%0A"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(tarnwick::url::form_urlencode(input), expected);
}

TEST(UrlHelpers, SameOrigin) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"https://h/a", "https://h/b?q#f", true},
        {"https://h/", "https://H:443/", true},
        {"http://h:80/", "http://h/", true},
        {"https://u:p@h/", "https://h/", true},
        {"http://[::1]/", "http://[0::1]/", true},
        {"http://0x7f.1/", "http://127.0.0.1/", true},
        {"https://h/", "http://h/", false},
        {"https://h:8443/", "https://h/", false},
        {"https://a.h/", "https://h/", false},
        {"ws://h/", "http://h/", false},
        {"https://h/", "sc://h/", false},
        {"file:///a", "file:///a", false},
        {"sc://h/", "sc://h/", false},
        {"mailto:a", "mailto:a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = Url::parse(c.a), b = Url::parse(c.b);
        EXPECT_EQ(a.same_origin(b), c.same);
        EXPECT_EQ(b.same_origin(a), c.same);
    }
}

TEST(UrlHelpers, WithoutCredentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://u:p@h/x?q", "https://h/x?q"},
        {"https://u@h:8443/", "https://h:8443/"},
        {"https://:p@h/", "https://h/"},
        {"https://h/", "https://h/"},
        {"sc://u@h", "sc://h"},
        {"mailto:u@h", "mailto:u@h"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(Url::parse(input).without_credentials(), expected);
}

// What error texts show of a URL, and what standard error shows: no credential, query part or fragment reaches a log,
// whatever the URL's form.
TEST(UrlHelpers, TextForErrorsAndForTheLog) {
    struct Case { const char *input, *for_errors, *for_log; };
    const Case cases[] = {
        {"https://u:p@h/x?token=abc&flag&e=&X-Amz-Signature=s%2Fg#f=1",
         "https://h/x?token=abc&flag&e=&X-Amz-Signature=s%2Fg#f=1",
         "https://h/x?token=REDACTED&REDACTED&e=&X-Amz-Signature=REDACTED#REDACTED"},
        {"https://h/x?a=b=c&&=v", "https://h/x?a=b=c&&=v", "https://h/x?a=REDACTED&&=REDACTED"},
        {"https://h/x?SIGNATURE", "https://h/x?SIGNATURE", "https://h/x?REDACTED"},
        {"https://h/x#access_token=abc&state=s", "https://h/x#access_token=abc&state=s", "https://h/x#REDACTED"},
        {"https://h/x#not?a=query", "https://h/x#not?a=query", "https://h/x#REDACTED"},
        {"https://h/x?a=1#", "https://h/x?a=1#", "https://h/x?a=REDACTED#"},
        {"https://h/x?", "https://h/x?", "https://h/x?"},
        {"HTTPS://U:P@H:443/x?t=1", "https://h/x?t=1", "https://h/x?t=REDACTED"},
        {"https://u:p@[::1]:8443/", "https://[::1]:8443/", "https://[::1]:8443/"},
        // Parsed, but with no host: what stands before an "@" in its first component is user info all the same.
        {"user:secret@forgejo.example.com:3000", "forgejo.example.com:3000", "forgejo.example.com:3000"},
        {"user:secret@h:3000/x?t=1#f", "h:3000/x?t=1#f", "h:3000/x?t=REDACTED#REDACTED"},
        {"localhost:3000", "localhost:3000", "localhost:3000"},
        {"sc:/x@y", "sc:/x@y", "sc:/x@y"},
        // Text that does not parse loses the same.
        {"http://u:p@a b/x?t=1", "http://a b/x?t=1", "http://a b/x?t=REDACTED"},
        {"http://a b/x#y?t=1", "http://a b/x#y?t=1", "http://a b/x#REDACTED"},
        {"\"https://u:p@h/\"", "\"https://h/\"", "\"https://h/\""},
        // Quotes around the whole text (a setting written with them) stay around it: the closing one is no part of a
        // query or a fragment, and the opening one no part of a user name.
        {"\"https://u:p@h/?t=x#f\"", "\"https://h/?t=x#f\"", "\"https://h/?t=REDACTED#REDACTED\""},
        {"'https://h/?t=x'", "'https://h/?t=x'", "'https://h/?t=REDACTED'"},
        {"`https://h/#f`", "`https://h/#f`", "`https://h/#REDACTED`"},
        {"\"'https://h/?t'\"", "\"'https://h/?t'\"", "\"'https://h/?REDACTED'\""},
        {"\"user:pw@h/?t=x\"", "\"h/?t=x\"", "\"h/?t=REDACTED\""},
        // Only a pair: a quote at one end alone is part of what it ends.
        {"\"https://h/?t=x", "\"https://h/?t=x", "\"https://h/?t=REDACTED"},
        {"https://h/?t=x\"", "https://h/?t=x%22", "https://h/?t=REDACTED"},
        {"\"https://h/?t=x'", "\"https://h/?t=x'", "\"https://h/?t=REDACTED"},
        {"\"\"", "\"\"", "\"\""},
        {"//u:p@h/x", "//h/x", "//h/x"},
        {"no scheme?t=1", "no scheme?t=1", "no scheme?t=REDACTED"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tarnwick::url::without_credentials(c.input), c.for_errors);
        EXPECT_EQ(tarnwick::url::redacted(c.input), c.for_log);
    }
}

// A library's message keeps its words; only those that hold a URL are cut.
TEST(UrlHelpers, UrlsWithinAMessage) {
    const std::pair<const char*, const char*> cases[] = {
        {"Unsupported proxy scheme for 'socks9://user:pw@p:1080'", "Unsupported proxy scheme for 'socks9://p:1080'"},
        {"Unsupported proxy syntax in 'http://user:pw@[bad': Bad IPv6 address",
         "Unsupported proxy syntax in 'http://[bad': Bad IPv6 address"},
        {"Could not resolve proxy: user:pw@proxy", "Could not resolve proxy: proxy"},
        {"error sending request for url (https://h/x?token=abc)", "error sending request for url (https://h/x?token=REDACTED)"},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(tarnwick::url::redacted_within(input), expected) << input;
}

}  // namespace
