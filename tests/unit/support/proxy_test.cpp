#include "support/net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tarnwick::net {
namespace {

// Each row: the request's URL, the environment, and the variable whose proxy libcurl takes ("" for none).
TEST(ProxyFor, FollowsLibcurlsEnvironmentRule) {
    struct Case {
        const char* url;
        std::map<std::string, std::string> env;
        const char* variable;
    };
    const Case cases[] = {
        {"http://f.example/", {}, ""},
        {"http://f.example/", {{"http_proxy", "p:1"}}, "http_proxy"},
        {"http://f.example/", {{"HTTP_PROXY", "p:1"}}, ""},  // upper case is never read for http
        {"http://f.example/", {{"HTTP_PROXY", "p:1"}, {"ALL_PROXY", "p:2"}}, "ALL_PROXY"},
        {"http://f.example/", {{"https_proxy", "p:1"}}, ""},
        {"https://f.example/", {{"HTTPS_PROXY", "p:1"}, {"all_proxy", "p:2"}}, "HTTPS_PROXY"},
        {"https://f.example/", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "p:2"}}, "https_proxy"},
        {"https://f.example/", {{"http_proxy", "p:1"}, {"all_proxy", "p:2"}, {"ALL_PROXY", "p:3"}}, "all_proxy"},
        {"https://f.example/", {{"https_proxy", ""}, {"ALL_PROXY", "p:3"}}, "ALL_PROXY"},  // empty is unset
        // no_proxy, else NO_PROXY: a name, and every name below it, in any letter case, with dots around
        {"http://f.example/", {{"http_proxy", "p:1"}, {"no_proxy", "f.example"}}, ""},
        {"http://git.F.example./", {{"http_proxy", "p:1"}, {"no_proxy", "x.example, .f.example."}}, ""},
        {"http://notf.example/", {{"http_proxy", "p:1"}, {"no_proxy", "f.example"}}, "http_proxy"},
        {"http://f.example/", {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}, ""},
        {"http://f.example/", {{"http_proxy", "p:1"}, {"no_proxy", "*,x.example"}}, "http_proxy"},
        {"http://f.example/", {{"http_proxy", "p:1"}, {"no_proxy", "x.example"}, {"NO_PROXY", "*"}}, "http_proxy"},
        {"http://f.example/", {{"http_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, ""},
        // an address host is matched by addresses only, with as many leading bits as the pattern names
        {"http://10.1.2.3:3000/", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
        {"http://10.1.2.3/", {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3"}}, ""},
        {"http://10.1.2.3/", {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.0/31"}}, "http_proxy"},
        {"http://10.1.2.3/", {{"http_proxy", "p:1"}, {"no_proxy", "2.3"}}, "http_proxy"},
        {"http://127.0.0.1/", {{"http_proxy", "p:1"}, {"no_proxy", "localhost"}}, "http_proxy"},
        {"http://[::1]:8080/", {{"http_proxy", "p:1"}, {"no_proxy", "localhost ::1"}}, ""},
        {"http://[fd00::5]/", {{"http_proxy", "p:1"}, {"no_proxy", "fd00::/8"}}, ""},
        {"http://[fe00::5]/", {{"http_proxy", "p:1"}, {"no_proxy", "fd00::/8"}}, "http_proxy"},
    };
    for (const auto& c : cases) {
        const auto target = url::Url::parse(c.url);
        const auto env = [&](const std::string& name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end() || it->second.empty()) return std::nullopt;
            return it->second;
        };
        const auto proxy = proxy_for(target, env);
        std::string seen = proxy ? proxy->variable : "";
        EXPECT_EQ(seen, c.variable) << c.url << " " << ::testing::PrintToString(c.env);
        if (proxy) EXPECT_EQ(proxy->value, c.env.at(c.variable));
    }
}

TEST(ShownProxy, HasASchemeAndNoSecret) {
    EXPECT_EQ(shown_proxy("proxy.example:3128"), "http://proxy.example:3128/");
    EXPECT_EQ(shown_proxy("user:secret@proxy.example:3128"), "http://proxy.example:3128/");
    EXPECT_EQ(shown_proxy("socks5h://user:secret@proxy.example:1080/?key=secret"),
              "socks5h://proxy.example:1080/?key=REDACTED");
}

}  // namespace
}  // namespace tarnwick::net
