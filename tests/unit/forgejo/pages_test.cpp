// The every-page listing: which pages are asked for, when it stops, and what makes it fail.
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "support/core/json_text.hpp"

namespace forgejo {
namespace {

using testing::FakeTransport;

// URL of the first page; later pages add ?page=N to it.
const std::string base = "https://forge.test/api/v1/repos/o/r/wiki/pages";

// Builds a JSON list with one object per name, each holding only a title, as in a wiki page
// listing.
std::string titles(std::initializer_list<const char*> names) {
    nlohmann::json list = nlohmann::json::array();
    for (const char* n : names) list.push_back({{"title", n}});
    return list.dump();
}

// X-Total-Count carries the number of items across all pages.
std::vector<tarnwick::net::Header> total(std::string value) { return {{"X-Total-Count", std::move(value)}}; }

// Each call builds a fresh Client on the same fake, so queued answers and recorded requests are
// shared between calls.
Pages wiki_pages(const FakeTransport& fake) { return fake.client().pages(op::repoGetWikiPages, {{"owner", "o"}, {"repo", "r"}}); }

std::vector<std::string> urls(const FakeTransport& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.url);
    return out;
}

// Five items at two per page: the first request, which has no page parameter, gives a and b;
// page=2 gives c and d; page=3 gives e. With five items gathered the listing stops.
TEST(ForgejoPages, FollowsPagesUntilTheTotal) {
    FakeTransport fake;
    fake.answer(200, titles({"a", "b"}), total("5"));
    fake.answer(200, titles({"c", "d"}), total("5"));
    fake.answer(200, titles({"e"}), total("5"));
    auto all = wiki_pages(fake).all();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]["title"], "a");
    EXPECT_EQ(all[4]["title"], "e");
    EXPECT_EQ(all[0].size(), 4u);  // shaped onto the record
    EXPECT_EQ(urls(fake), (std::vector<std::string>{base, base + "?page=2", base + "?page=3"}));
}

// A listing stops once its items reach or pass the total, or when a page comes back empty.
TEST(ForgejoPages, EndsWithoutFurtherRequests) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> answers;  // body, total
        std::size_t items, requests;
    };
    // Worked: "empty page while short" gets a, then an empty page, under total 5, so one item from
    // two requests. A negative total stops after the first page, and "+2" is read as 2, so a
    // second page is asked for.
    const std::vector<Case> cases = {
        {"total 0 and no items", {{"[]", "0"}}, 0, 1},
        {"first page holds the total", {{titles({"a", "b"}), "2"}}, 2, 1},
        {"more items than the total", {{titles({"a", "b"}), "1"}}, 2, 1},
        {"empty page while short", {{titles({"a"}), "5"}, {"[]", "5"}}, 1, 2},
        {"negative total", {{titles({"a"}), "-1"}}, 1, 1},
        {"total with a plus sign", {{titles({"a"}), "+2"}, {titles({"b"}), "+2"}}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTransport fake;
        for (const auto& [body, count] : c.answers) {
            auto headers = total(count);
            headers.push_back({"x-total-count", "100"});  // only the first value counts
            fake.answer(200, body, std::move(headers));
        }
        // A trap answer: any request past the expected ones would take it and raise both the item
        // count and the request count.
        fake.answer(200, titles({"never"}), total("100"));
        EXPECT_EQ(wiki_pages(fake).all().size(), c.items);
        EXPECT_EQ(fake.requests().size(), c.requests);
    }
}

// The text of a listing, written page by page, is the pretty text of every item it lists, and asks for the same
// pages; a page that is no list fails it as it fails the values.
TEST(ForgejoPages, TextOfAListingIsThePrettyTextOfItsItems) {
    // Covers an empty listing; three pages that include an object with unsorted keys and an empty
    // object; an empty page before the total is reached; a page that is an object; and a page that
    // is not JSON.
    const std::vector<std::vector<std::pair<std::string, std::string>>> listings = {
        {{"[]", "0"}},
        {{titles({"a", "b"}), "5"}, {R"([{"title":"c","zz":{"b":1,"a":2}},{}])", "5"}, {titles({"e"}), "5"}},
        {{titles({"a"}), "5"}, {"[]", "5"}},
        {{titles({"a"}), "2"}, {R"({"title":"b"})", "2"}},
        {{titles({"a"}), "2"}, {"[", "2"}},
    };
    for (const auto& answers : listings) {
        FakeTransport values, text;
        for (const auto& [body, count] : answers) {
            values.answer(200, body, total(count));
            text.answer(200, body, total(count));
        }
        std::string expected;
        try {
            // When reading the values fails, the expected text becomes the error message, so show
            // must fail with that same message.
            expected = tarnwick::pretty_json(wiki_pages(values).all());
        } catch (const tarnwick::Error& e) {
            expected = e.message();
        }
        SCOPED_TRACE(expected);
        try {
            EXPECT_EQ(wiki_pages(text).show(), expected);
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.message(), expected);
        }
        // Both readings must ask for the same URLs in the same order.
        EXPECT_EQ(urls(text), urls(values));
    }
}

// Pages fetches lazily: nothing is sent when it is built, the first next() fetches page one, and
// page two is fetched only when the third item is wanted.
TEST(ForgejoPages, LazyConsumerSendsOnlyWhatItNeeds) {
    FakeTransport fake;
    fake.answer(200, titles({"a", "b"}), total("4"));
    fake.answer(200, titles({"c", "d"}), total("4"));
    auto pages = wiki_pages(fake);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ((*pages.next())["title"], "a");
    EXPECT_EQ((*pages.next())["title"], "b");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ((*pages.next())["title"], "c");
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(ForgejoPages, BadTotalHeaderFailsEvenWithItems) {
    // A missing, empty, blank-padded, sign-only, doubly signed, hexadecimal, non-ASCII or
    // 64-bit-overflowing total each fails the listing.
    const std::vector<std::optional<std::string>> headers = {
        std::nullopt, "", "abc", "5 ", " 5", "+-5", "+", "-", "0x5", "\xEF\xBC\x95", "99999999999999999999"};
    for (const auto& header : headers) {
        SCOPED_TRACE(header.value_or("<missing>"));
        FakeTransport fake;
        // One answer for each of the two readings below, which share this fake.
        for (int each = 0; each < 2; ++each)
            fake.answer(200, titles({"a"}), header ? total(*header) : std::vector<tarnwick::net::Header>{});
        for (const bool as_text : {false, true}) {
            try {
                if (as_text) wiki_pages(fake).show();
                else wiki_pages(fake).all();
                ADD_FAILURE() << "listed";
            } catch (const tarnwick::Error& e) {
                // Values and text fail with the same message, and the item on the page does not
                // save them.
                EXPECT_EQ(e.message(), "the response from forgejo was not properly structured");
            }
        }
    }
}

// The first page's item comes out before the failure; the message field of the 404 body follows
// "not found: " in the error.
TEST(ForgejoPages, FailedPageFailsTheListing) {
    FakeTransport fake;
    fake.answer(200, titles({"a"}), total("3"));
    fake.answer(404, R"({"message":"wiki gone"})", total("3"));
    auto pages = wiki_pages(fake);
    EXPECT_TRUE(pages.next());
    try {
        pages.next();
        ADD_FAILURE() << "no failure";
    } catch (const tarnwick::Error& e) {
        EXPECT_EQ(e.message(), "not found: wiki gone");
    }
}

// The operation's own query stays first on every page, and page is appended after it.
TEST(ForgejoPages, KeepsTheOperationsQueryOnEveryPage) {
    FakeTransport fake;
    fake.answer(200, R"([{"id": 1}])", total("2"));
    fake.answer(200, R"([{"id": 2}])", total("2"));
    auto all = fake.client().pages(op::issueListIssues, {{"owner", "o"}, {"repo", "r"}}, {{"state", "all"}}).all();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(urls(fake), (std::vector<std::string>{"https://forge.test/api/v1/repos/o/r/issues?state=all",
                                                    "https://forge.test/api/v1/repos/o/r/issues?state=all&page=2"}));
}

}  // namespace
}  // namespace forgejo
