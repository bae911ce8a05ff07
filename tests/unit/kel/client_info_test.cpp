// The client-id file and the build-time table that give the OAuth client id of an instance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>

#include "kel-client/src/client_info.hpp"
#include "kel_test_support.hpp"
#include "support/core/error.hpp"

namespace {

using Ids = std::map<std::string, std::string>;
using kel_client::parse_client_info_file;

struct ParseCase {
    std::string text;
    Ids ids;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class ClientIdsFile : public testing::TestWithParam<ParseCase> {};

TEST_P(ClientIdsFile, Parses) { EXPECT_EQ(parse_client_info_file(GetParam().text), GetParam().ids); }

INSTANTIATE_TEST_SUITE_P(
    ClientInfo, ClientIdsFile,
    testing::Values(ParseCase{"", {}},
                    ParseCase{"h.test id-1", {{"h.test", "id-1"}}},
                    ParseCase{"h.test id-1 # my login\n", {{"h.test", "id-1"}}},
                    ParseCase{"# h.test id-1\n   \n\t# another\n", {}},
                    ParseCase{"h.test\tid-1 further words\r\n", {{"h.test", "id-1"}}},
                    ParseCase{"  h.test   id-1  \r", {{"h.test", "id-1"}}},
                    ParseCase{"h.test id-1\nh.test id-2\n", {{"h.test", "id-2"}}},
                    ParseCase{"h.test\xe3\x80\x80id-1\xc2\xa0", {{"h.test", "id-1"}}},  // U+3000, U+00A0
                    ParseCase{"b.test 2\na.test/sub 1", {{"a.test/sub", "1"}, {"b.test", "2"}}}));

struct FaultCase {
    std::string text, message;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.text; }

class ClientIdsFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ClientIdsFault, NamesTheLine) {
    try {
        parse_client_info_file(GetParam().text);
        FAIL() << "parsed";
    } catch (const tarnwick::Error& e) {
        EXPECT_EQ(e.message(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(ClientInfo, ClientIdsFault,
                         testing::Values(FaultCase{"h.test", "missing client id on line 1"},
                                         FaultCase{"\n# comment\nh.test # id\n", "missing client id on line 3"},
                                         FaultCase{"a.test 1\nh.test#id", "missing client id on line 2"},
                                         FaultCase{"a.test 1\r\n\r\nh.test \r\n", "missing client id on line 3"}));

TEST(ClientInfo, BuiltinSettingEntries) {
    EXPECT_EQ(kel_client::parse_builtin_client_ids("a.test=1;;b.test=2;broken;=x;c.test="),
              (Ids{{"a.test", "1"}, {"b.test", "2"}}));
    EXPECT_TRUE(kel_client::parse_builtin_client_ids("").empty());
}

TEST(ClientInfo, LookupByHostKeyInTheFile) {
    kel_test::ScratchDir dir;
    const auto file = dir.dir() / "client_ids";
    const auto lookup = [&](std::string_view url) {
        return kel_client::get_client_info_for(tarnwick::url::Url::parse(url), file);
    };
    EXPECT_EQ(lookup("https://h.test/"), std::nullopt);  // no file

    kel_test::write_text(file, "h.test id-root\nh.test:3000/git id-git\n");
    EXPECT_EQ(lookup("https://h.test/"), "id-root");
    EXPECT_EQ(lookup("http://h.test:3000/git/"), "id-git");
    EXPECT_EQ(lookup("https://h.test/git"), std::nullopt);
    EXPECT_EQ(lookup("https://h.test//"), "id-root");  // a second trailing "/" goes too

    kel_test::write_text(file, "h.test id-root\nother.test\n");
    EXPECT_THROW(lookup("https://h.test/"), tarnwick::Error);  // a faulty line fails every host

    kel_test::write_text(file, "h.test id-\xff\n");
    EXPECT_EQ(lookup("https://h.test/"), std::nullopt);  // not UTF-8: ignored
}

// A client_ids that is no regular file is not waited for: it counts as none at once.
TEST(ClientInfo, AFileThatIsNoRegularFileCountsAsNoneAtOnce) {
    kel_test::ScratchDir dir;
    const auto fifo = dir.dir() / "client_ids";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open to read would wait for one
    const auto device = dir.dir() / "device";
    std::filesystem::create_symlink("/dev/zero", device);
    for (const auto& file : {fifo, device}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(kel_client::get_client_info_for(tarnwick::url::Url::parse("https://h.test/"), file), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << file;
    }
}

}  // namespace
