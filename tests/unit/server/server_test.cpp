// The server object from the environment, the client of one call, and the rendering helpers.
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/env_var.hpp"
#include "forgejo/client.hpp"
#include "kel-client/src/keys.hpp"
#include "scratch.hpp"
#include "server/forgejo_server.hpp"
#include "server/results.hpp"
#include "support/core/error.hpp"
#include "support/platform/platform.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::server {
namespace {

using testing_support::Scratch;
using tarnwick::testing::EnvVar;

TEST(FromEnv, HostSettingAndItsDefault) {
    const std::string default_host = url::Url::parse(build::default_forgejo_host).href();
    const std::pair<std::optional<std::string>, std::string> accepted[] = {
        {std::nullopt, default_host},
        {std::string("\xff\xfe"), default_host},  // not UTF-8 counts as unset
        {"  https://forge.example:3000/sub/path  ", "https://forge.example:3000/sub/path"},
        {"ftp://forge.example", "ftp://forge.example/"},
    };
    for (const auto& [value, href] : accepted) {
        EnvVar host("FORGEJO_HOST", value);
        ForgejoServer server = ForgejoServer::from_env_with_policy(true, false);
        EXPECT_EQ(server.host().href(), href) << value.value_or("<unset>");
        EXPECT_TRUE(server.allow_edit());
        EXPECT_FALSE(server.allow_delete());
    }
}

// The parser's text stands beneath a line that names the variable and shows what it holds, redacted.
TEST(FromEnv, UnparsableHostIsNamedAboveTheParserText) {
    struct Case { std::string value, shown, parser; };
    const Case refused[] = {
        {"", R"("")", "relative URL without a base"},
        {"forge.example", R"("forge.example")", "relative URL without a base"},
        {R"("https://forge.example")", R"("\"https://forge.example\"")", "relative URL without a base"},
        {"https://user:secret@forge.example:70000/?token=t#f", R"("https://forge.example:70000/?token=REDACTED#REDACTED")",
         "invalid port number"},
        {"https://", R"("https://")", "empty host"},
    };
    for (const auto& c : refused) {
        EnvVar host("FORGEJO_HOST", c.value);
        try {
            ForgejoServer::from_env_with_policy(false, false);
            ADD_FAILURE() << c.value << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "FORGEJO_HOST=" + c.shown + " does not parse as a URL: set it to the base URL of "
                                   "your Forgejo alone, with its scheme and without quotes, such as "
                                   "https://forgejo.example.com") << c.value;
            EXPECT_EQ(e.causes(), std::vector<std::string>{c.parser}) << c.value;
            EXPECT_EQ(relative_source_path(e.location().file_name()), "src/server/forgejo_server.cpp");
        }
    }
}

TEST(FromEnv, CopiesShareTheOneRegistry) {
    EnvVar host("FORGEJO_HOST", std::nullopt);
    ForgejoServer server = ForgejoServer::from_env_with_policy(false, true);
    ForgejoServer copy = server;
    EXPECT_EQ(&copy.registry(), &server.registry());
    EXPECT_TRUE(copy.allow_delete());
}

class Api : public ::testing::Test {
protected:
    Scratch data_;
    EnvVar xdg_{"XDG_DATA_HOME", data_.dir().string()};
    EnvVar home_{"HOME", data_.dir().string()};
    ForgejoServer server_{url::Url::parse("https://forge.example/"), ForgejoServer::tool_router(), false, false};
};

TEST_F(Api, WithoutAStoreTheClientIsForTheHost) {
    forgejo::Client client = server_.api();
    EXPECT_EQ(client.base().href(), "https://forge.example/");
}

TEST_F(Api, AStoreThatDoesNotReadIsInternalWithItsTopLevelTextOnly) {
    auto dir = platform::data_dir({"", "Morvane", "keltool"});
    ASSERT_TRUE(dir.has_value());
    std::filesystem::create_directories(*dir);
    testing_support::write_file(*dir / "keys.json", "{ not json");

    std::string expected;
    try {
        kel_client::KeyInfo::load();
        FAIL() << "the broken store loaded";
    } catch (const Error& e) {
        expected = e.message();
    }
    try {
        server_.api();
        FAIL() << "api() built a client";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), rpc_code::internal_error);
        EXPECT_EQ(e.message(), expected);
        EXPECT_TRUE(e.causes().empty());
    }
}

TEST_F(Api, EveryCallReadsTheStoreAgain) {
    const auto dir = platform::data_dir({"", "Morvane", "keltool"});
    ASSERT_TRUE(dir.has_value());
    std::filesystem::create_directories(*dir);
    EXPECT_NO_THROW(server_.api());
    testing_support::write_file(*dir / "keys.json", "{ not json");
    EXPECT_THROW(server_.api(), Error);
    std::filesystem::remove(*dir / "keys.json");
    EXPECT_NO_THROW(server_.api());
}

TEST(Render, PrettyTwoBlanksNoFinalLineEnd) {
    EXPECT_EQ(json(nlohmann::json::parse(R"({"b": [1, {}], "a": "é\u0001", "c": []})")),
              "{\n  \"a\": \"é\\u0001\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
    nlohmann::ordered_json record;
    record["zeta"] = nullptr;
    record["alpha"] = 1;
    EXPECT_EQ(json(record), "{\n  \"zeta\": null,\n  \"alpha\": 1\n}");
    EXPECT_EQ(json(nlohmann::json()), "null");
}

TEST(Render, UnwritableValueIsInternal) {
    try {
        json(nlohmann::json("\xff"));
        FAIL() << "rendered";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), rpc_code::internal_error);
        EXPECT_FALSE(e.message().empty());
    }
}

TEST(Acknowledge, FlagAmongTheArgumentsInKeyOrder) {
    EXPECT_EQ(acknowledge(Outcome::deleted, {{"owner", "o"}, {"repo", "r"}}),
              "{\n  \"deleted\": true,\n  \"owner\": \"o\",\n  \"repo\": \"r\"\n}");
    EXPECT_EQ(acknowledge(Outcome::merged, {{"owner", "o"}, {"repo", "r"}, {"index", 7}}),
              "{\n  \"index\": 7,\n  \"merged\": true,\n  \"owner\": \"o\",\n  \"repo\": \"r\"\n}");
    EXPECT_EQ(acknowledge(Outcome::starred, false, {{"owner", "o"}, {"repo", "r"}}),
              "{\n  \"owner\": \"o\",\n  \"repo\": \"r\",\n  \"starred\": false\n}");
    EXPECT_EQ(acknowledge(Outcome::deleted, {{"emails", std::vector<std::string>{"a@b"}}}),
              "{\n  \"deleted\": true,\n  \"emails\": [\n    \"a@b\"\n  ]\n}");
}

TEST(Internal, TopLevelTextOnly) {
    Error deep = Error(rpc_code::invalid_params, "top").caused_by("below");
    Error a = internal(deep);
    EXPECT_EQ(a.code(), rpc_code::internal_error);
    EXPECT_EQ(a.message(), "top");
    EXPECT_TRUE(a.causes().empty());
    EXPECT_EQ(internal(std::runtime_error("plain")).message(), "plain");
}

}  // namespace
}  // namespace tarnwick::server
