// keys.json as the companion tool shares it: what the reader refuses and says, what the writer writes,
// and the host key under which logins are found.
#include <gtest/gtest.h>

#include <ostream>

#include "kel-client/src/json_reader.hpp"
#include "kel-client/src/keys.hpp"
#include "kel-client/src/keys_format.hpp"
#include "kel_test_support.hpp"
#include "support/core/error.hpp"

namespace {

using kel_client::ApplicationLogin;
using kel_client::KeyInfo;
using kel_client::OAuthLogin;
using kel_client::read_store;
using kel_client::write_store;

std::string read_fault(std::string_view text) {
    try {
        read_store(text);
    } catch (const tarnwick::Error& e) {
        EXPECT_EQ(e.code(), tarnwick::rpc_code::internal_error);
        return e.message();
    }
    return "<read>";
}

std::string oauth_with(std::string_view expires_at) {
    return R"({"hosts":{"h":{"type":"OAuth","name":"n","token":"t","refresh_token":"r","expires_at":)" +
           std::string(expires_at) + "}}}";
}

struct Fault {
    std::string text, message;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.text; }

class ReaderFaults : public testing::TestWithParam<Fault> {};

TEST_P(ReaderFaults, SayWhatAndWhere) { EXPECT_EQ(read_fault(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Store, ReaderFaults,
    testing::Values(
        Fault{"", "EOF while parsing a value at line 1 column 0"},
        Fault{"  \n", "EOF while parsing a value at line 2 column 0"},
        Fault{"{}", "missing field `hosts` at line 1 column 2"},
        Fault{"{\n  \"aliases\": {}\n}", "missing field `hosts` at line 3 column 1"},
        Fault{R"({"hosts":{},"hosts":{}})", "duplicate field `hosts` at line 1 column 19"},
        Fault{R"({"hosts":{"h":{"type":"Application","type":"OAuth"}}})", "duplicate field `type` at line 1 column 42"},
        Fault{R"({"hosts":{"h":{"type":"Application","name":"a","token":"t","name":"b"}}})",
              "duplicate field `name` at line 1 column 65"},
        Fault{R"({"hosts":{"h":{"type":"Token","name":"n","token":"t"}}})",
              "unknown variant `Token`, expected `Application` or `OAuth` at line 1 column 29"},
        Fault{R"({"hosts":{"h":{"type":"oauth"}}})",
              "unknown variant `oauth`, expected `Application` or `OAuth` at line 1 column 29"},
        Fault{R"({"hosts":{"h":{"name":"n","token":"t"}}})", "missing field `type` at line 1 column 38"},
        Fault{R"({"hosts":{"h":{"type":"Application","name":"n"}}})", "missing field `token` at line 1 column 47"},
        // A text where a login belongs may well be a token: it is not quoted back.
        Fault{R"({"hosts":{"h":"abc"}})", "invalid type: string, expected internally tagged enum LoginInfo at line 1 column 19"},
        Fault{R"({"hosts":{"h":{"type":"Application","name":"n","token":["abc"]}}})",
              "invalid type: sequence, expected a string at line 1 column 56"},
        Fault{R"({"hosts":{"h":5}})", "invalid type: integer `5`, expected internally tagged enum LoginInfo at line 1 column 15"},
        Fault{R"({"hosts":{"h":true}})",
              "invalid type: boolean `true`, expected internally tagged enum LoginInfo at line 1 column 18"},
        Fault{R"({"hosts":{"h":null}})", "invalid type: null, expected internally tagged enum LoginInfo at line 1 column 18"},
        Fault{R"({"hosts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
        Fault{R"({"hosts":{},"default_ssh":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 29"},
        // A C1 control such as NEL could break a log line; it is escaped like a C0 one, other text stays.
        Fault{R"({"hosts":{},"default_ssh":"a\u0085b"})",
              "invalid type: string \"a\\u{85}b\", expected a sequence at line 1 column 36"},
        Fault{"{\"hosts\":{},\"default_ssh\":\"a\xc2\x85\xc3\xa9\"}",
              "invalid type: string \"a\\u{85}\xc3\xa9\", expected a sequence at line 1 column 33"},
        Fault{R"({"hosts":{},"aliases":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 28"},
        Fault{oauth_with("[]"), "expected year at line 1 column 88"},
        Fault{oauth_with("[2024,100,1,2,3,4,0]"), "expected offset minutes at line 1 column 106"},
        Fault{oauth_with("\"2024-01-01T00:00:00Z\""),
              "invalid type: string, expected an array of nine integers at line 1 column 108"},
        Fault{oauth_with("[2024,100,24,0,0,0,0,0,0]"),
              "invalid value: integer `24`, expected a value in the range 0..=23 at line 1 column 98"},
        Fault{oauth_with("[2023,366,0,0,0,0,0,0,0]"),
              "invalid value: integer `366`, expected a value in the range 1..=365 at line 1 column 95"},
        Fault{oauth_with("[10000,1,0,0,0,0,0,0,0]"),
              "invalid value: integer `10000`, expected a value in the range -9999..=9999 at line 1 column 92"},
        Fault{oauth_with("[2024,1,0,0,0,0,26,0,0]"),
              "invalid value: integer `26`, expected a value in the range -25..=25 at line 1 column 104"},
        Fault{oauth_with("[2024,1,0,0,-1,0,0,0,0]"), "invalid value: integer `-1`, expected u8 at line 1 column 100"},
        Fault{oauth_with("[2024,1,0,0,1.5,0,0,0,0]"),
              "invalid type: floating point `1.5`, expected u8 at line 1 column 101"},
        Fault{oauth_with("[1e23,1,0,0,0,0,0,0,0]"),
              "invalid type: floating point `100000000000000000000000.0`, expected i32 at line 1 column 91"},
        Fault{oauth_with("[-1.5e-7,1,0,0,0,0,0,0,0]"),
              "invalid type: floating point `-0.00000015`, expected i32 at line 1 column 94"},
        Fault{oauth_with("[2024,1,0,0,0,0,0,0,0,0]"),
              "invalid length 10, expected an array of nine integers at line 1 column 110"},
        Fault{R"({"hosts":{})", "EOF while parsing an object at line 1 column 11"},
        Fault{R"({"hosts":{}} x)", "trailing characters at line 1 column 14"},
        Fault{R"({"hosts":{},})", "trailing comma at line 1 column 13"},
        Fault{R"({"hosts" {}})", "expected `:` at line 1 column 10"},
        Fault{R"({hosts:{}})", "key must be a string at line 1 column 2"},
        Fault{R"({"hosts":{"h":tru}})", "expected ident at line 1 column 18"},
        Fault{"{\"hosts\":{\"h\x01\":1}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        Fault{"{\"hosts\":{\"\xff\":1}}", "invalid unicode code point at line 1 column 12"},
        Fault{std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
        Fault{std::string(2'000'000, '['), "recursion limit exceeded at line 1 column 129"},
        Fault{R"({"hosts":{},"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
              "recursion limit exceeded at line 1 column 144"},
        Fault{"[]", "invalid type: sequence, expected struct KeyInfo at line 1 column 1"}));

// What standard error is told of a fault: a value of the file (a token typed as a number, a mistyped kind) never,
// the kind of fault and its place as the answer gives them.
TEST(Store, FaultsAreLoggedWithoutTheValueFound) {
    const Fault cases[] = {
        {R"({"hosts":{"h":{"type":"Application","name":"n","token":123456789}}})",
         "invalid type: integer, expected a string at line 1 column 64"},
        {R"({"hosts":{"h":true}})", "invalid type: boolean, expected internally tagged enum LoginInfo at line 1 column 18"},
        {R"({"hosts":{},"default_ssh":"s3cr3t"})", "invalid type: string, expected a sequence at line 1 column 34"},
        {R"({"hosts":{"h":{"type":"s3cr3t"}}})", "unknown variant, expected `Application` or `OAuth` at line 1 column 30"},
        {oauth_with("[2024,100,24,0,0,0,0,0,0]"), "invalid value: integer, expected a value in the range 0..=23 at line 1 column 98"},
        {oauth_with("[2024,1,0,0,1.5,0,0,0,0]"), "invalid type: floating point, expected u8 at line 1 column 101"},
        {R"({"hosts":{},})", "trailing comma at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            read_store(c.text);
            ADD_FAILURE() << "read";
        } catch (const kel_client::json::Fault& e) {
            EXPECT_EQ(e.logged(), c.message);
            EXPECT_EQ(e.message().substr(e.message().rfind(" at line ")), c.message.substr(c.message.rfind(" at line ")));
        }
    }
}

TEST(Store, NestingAtTheBoundIsRead) {
    const KeyInfo store = read_store(R"({"hosts":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}");
    EXPECT_TRUE(store.hosts.empty());
}

TEST(Store, HostsAloneIsTheEmptyStore) {
    const KeyInfo store = read_store(R"({"hosts":{}})");
    EXPECT_TRUE(store.hosts.empty());
    EXPECT_TRUE(store.aliases.empty());
    EXPECT_TRUE(store.default_ssh.empty());
}

TEST(Store, NonZeroOffsetIsReadAsItsMomentAndWrittenInUtc) {
    // 2024, day 1, 00:30 at +02:00 is 2023-12-31 22:30 UTC.
    const KeyInfo store = read_store(oauth_with("[2024,1,0,30,0,5,2,0,0]"));
    const auto& login = std::get<OAuthLogin>(store.hosts.at("h"));
    EXPECT_TRUE(same_instant(login.expires_at, kel_test::at("2023-12-31T22:30:00.000000005Z")));
    EXPECT_NE(write_store(store).find("[\n        2023,\n        365,\n        22,\n        30,\n        0,\n"
                                      "        5,\n        0,\n        0,\n        0\n      ]"),
              std::string::npos);
}

TEST(Store, OffsetPartsTakeTheSignOfTheLargestPart) {
    const KeyInfo store = read_store(oauth_with("[2024,1,12,0,0,0,-1,30,0]"));
    const auto& login = std::get<OAuthLogin>(store.hosts.at("h"));
    EXPECT_TRUE(same_instant(login.expires_at, kel_test::at("2024-01-01T13:30:00Z")));
}

// Unknown members go, aliases and default_ssh stay, keys are sorted, the later of two equal host keys
// wins, "type" comes first, and the text ends without a line end.
TEST(Store, RewriteMatchesTheSharedForm) {
    const std::string input = R"({
  "default_ssh": ["zeta", "alpha", "zeta"],
  "extra": {"anything": [1, 2]},
  "hosts": {
    "b.test": {"token": "old", "name": "x", "type": "Application"},
    "a.test/git": {"name": "me", "expires_at": [2025, 32, 1, 2, 3, 0, 0, 0, 0], "type": "OAuth",
                   "token": "tok\"\\\u00e9", "refresh_token": "ref", "note": 1},
    "b.test": {"type": "Application", "name": "y", "token": "new", "refresh_token": "ignored"}
  },
  "aliases": {"b.test": "b.example:2222", "a.test/git": "a.example"}
})";
    const std::string golden = R"({
  "hosts": {
    "a.test/git": {
      "type": "OAuth",
      "name": "me",
      "token": "tok\"\\é",
      "refresh_token": "ref",
      "expires_at": [
        2025,
        32,
        1,
        2,
        3,
        0,
        0,
        0,
        0
      ]
    },
    "b.test": {
      "type": "Application",
      "name": "y",
      "token": "new"
    }
  },
  "aliases": {
    "a.test/git": "a.example",
    "b.test": "b.example:2222"
  },
  "default_ssh": [
    "alpha",
    "zeta"
  ]
})";
    const std::string written = write_store(read_store(input));
    EXPECT_EQ(written, golden);
    EXPECT_EQ(write_store(read_store(written)), golden);
}

TEST(Store, EmptyStoreIsWrittenWithEmptyContainers) {
    EXPECT_EQ(write_store(KeyInfo{}), "{\n  \"hosts\": {},\n  \"aliases\": {},\n  \"default_ssh\": []\n}");
}

TEST(Store, ControlCharactersAreEscaped) {
    KeyInfo store;
    store.hosts["h"] = ApplicationLogin{"a\nb", "\x01"};
    const std::string written = write_store(store);
    EXPECT_NE(written.find(R"("name": "a\nb")"), std::string::npos);
    EXPECT_NE(written.find(R"("token": "\u0001")"), std::string::npos);
    EXPECT_EQ(std::get<ApplicationLogin>(read_store(written).hosts.at("h")).token, "\x01");
}

struct HostKeyCase {
    std::string url, key;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.url; }

class HostKey : public testing::TestWithParam<HostKeyCase> {};

TEST_P(HostKey, IsHostPortAndPath) {
    EXPECT_EQ(kel_client::host_name(tarnwick::url::Url::parse(GetParam().url)), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Store, HostKey,
                         testing::Values(HostKeyCase{"https://forge.test", "forge.test"},
                                         HostKeyCase{"https://forge.test/", "forge.test"},
                                         HostKeyCase{"https://Forge.TEST:443/", "forge.test"},
                                         HostKeyCase{"http://forge.test:3000/git/", "forge.test:3000/git"},
                                         HostKeyCase{"http://forge.test:3000/git", "forge.test:3000/git"},
                                         HostKeyCase{"https://me:secret@forge.test/git?page=2#top", "forge.test/git"},
                                         HostKeyCase{"https://forge.test/a//", "forge.test/a/"},
                                         HostKeyCase{"http://[::1]:8080/", "[::1]:8080"}));

TEST(Store, LoginsAreFoundByExactHostKey) {
    KeyInfo store;
    store.hosts["forge.test:3000/git"] = ApplicationLogin{"n", "app"};
    store.hosts["https://other.test"] = ApplicationLogin{"n", "never"};
    store.hosts["other.test:443"] = ApplicationLogin{"n", "never"};
    store.hosts["Upper.test"] = ApplicationLogin{"n", "never"};
    const auto url = [](std::string_view s) { return tarnwick::url::Url::parse(s); };

    EXPECT_EQ(store.host_token(url("http://u:p@forge.test:3000/git/?x#y")), "app");
    EXPECT_NE(store.get_login(url("http://forge.test:3000/git")), nullptr);
    for (const char* miss : {"http://forge.test/git", "https://other.test/", "https://upper.test/",
                             "http://forge.test:3000/git/sub"}) {
        EXPECT_EQ(store.get_login(url(miss)), nullptr) << miss;
        EXPECT_EQ(store.host_token(url(miss)), std::nullopt) << miss;
    }
}

}  // namespace
