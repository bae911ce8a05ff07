// Building the Forgejo client from the store, and refreshing an expired OAuth login: the token
// request, the answers it can get, the new expiry, and the save under the lock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kel-client/src/keys_format.hpp"
#include "kel-client/src/refresh.hpp"
#include "kel_test_support.hpp"
#include "support/core/error.hpp"
#include "support/net/cancel.hpp"
#include "tarnwick/build_info.hpp"

namespace {

using kel_client::ApplicationLogin;
using kel_client::KeyInfo;
using kel_client::OAuthLogin;
using kel_test::at;
using kel_test::plus;
using tarnwick::net::Cancellation;
using tarnwick::net::CancellationScope;
using tarnwick::url::Url;

const auto t0 = at("2025-03-01T12:00:00Z");

// A scratch store and client-id file, a recording transport and a clock that reads out given instants.
struct World {
    kel_test::ScratchDir dir;
    kel_test::FakeTransport fake;
    std::vector<tarnwick::time::OffsetDateTime> clock{t0};  // successive readings; the last repeats
    std::size_t readings = 0;

    std::filesystem::path keys_file() const { return dir.dir() / "data" / "keys.json"; }
    std::filesystem::path ids_file() const { return dir.dir() / "config" / "client_ids"; }

    kel_client::AccessEnv env() {
        return {keys_file(), ids_file(), fake.transport(), [this] {
                    const auto i = std::min(readings++, clock.size() - 1);
                    return clock[i];
                }};
    }

    // The store as the companion tool left it: written to disk, then loaded as a call would.
    KeyInfo stored(const std::map<std::string, kel_client::LoginInfo>& hosts) {
        KeyInfo store;
        store.hosts = hosts;
        store.aliases["forge.test"] = "alias.test";
        kel_test::write_text(keys_file(), kel_client::write_store(store));
        return kel_client::load_store(keys_file());
    }

    static OAuthLogin oauth(tarnwick::time::OffsetDateTime expires_at) {
        return OAuthLogin{"me", "old-access", "old-refresh", expires_at};
    }

    // The Authorization header that the built client sends.
    std::optional<std::string> sent_authorization(const forgejo::Client& client) {
        const std::size_t before = fake.requests().size();
        fake.answer(200, "{}");
        client.fetch(Url::parse("https://forge.test/api/v1/user"));
        EXPECT_EQ(fake.requests().size(), before + 1);
        return kel_test::header(fake.requests().back(), "Authorization");
    }

    std::string fault_of(KeyInfo& store, std::string_view url) {
        try {
            kel_client::get_api(store, Url::parse(url), env());
        } catch (const tarnwick::Error& e) {
            return e.message();
        }
        return "<no failure>";
    }

    static std::string token_answer(std::uint64_t expires_in) {
        return R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"bearer","expires_in":)" +
               std::to_string(expires_in) + R"(,"scope":"ignored"})";
    }
};

class Refresh : public testing::Test, public World {};

TEST_F(Refresh, NoLoginGivesAnUnauthenticatedClientAndWritesNothing) {
    KeyInfo store;
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test/"), env());
    EXPECT_EQ(sent_authorization(client), std::nullopt);
    EXPECT_EQ(kel_test::header(fake.requests().back(), "User-Agent"),
              "kel-client/0.8.1 (" + std::string(tarnwick::build::kel_website) + ")");
    EXPECT_FALSE(std::filesystem::exists(dir.dir() / "data"));
}

TEST_F(Refresh, ApplicationLoginIsNeverRefreshed) {
    KeyInfo store;
    store.hosts["forge.test"] = ApplicationLogin{"me", "app-token"};
    clock = {at("9999-12-31T23:59:59Z")};
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test"), env());
    EXPECT_EQ(sent_authorization(client), "token app-token");
    EXPECT_EQ(fake.requests().size(), 1u);  // only the probe above
    EXPECT_FALSE(std::filesystem::exists(keys_file()));
}

TEST_F(Refresh, LoginExpiringLaterIsUsedAsStored) {
    KeyInfo store = stored({{"forge.test", oauth(plus(t0, 1))}});
    const std::string before = kel_test::read_text(keys_file());
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test/"), env());
    EXPECT_EQ(sent_authorization(client), "token old-access");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(kel_test::read_text(keys_file()), before);
}

TEST_F(Refresh, ExpiryEqualToNowRefreshesWithTheExactRequest) {
    kel_test::write_text(ids_file(), "forge.test/git client-uuid\n");
    KeyInfo store = stored({{"forge.test/git", oauth(t0)}});
    fake.answer(200, token_answer(3600));
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test/git?tab=1"), env());

    ASSERT_GE(fake.requests().size(), 1u);
    const auto& request = fake.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://forge.test/git/login/oauth/access_token");
    EXPECT_EQ(request.body,
              R"({"grant_type":"refresh_token","refresh_token":"old-refresh","client_id":"client-uuid","client_secret":""})");
    EXPECT_EQ(kel_test::header(request, "Content-Type"), "application/json");
    EXPECT_EQ(kel_test::header(request, "User-Agent"),
              "kel-client/0.8.1 (" + std::string(tarnwick::build::kel_website) + ")");
    EXPECT_EQ(kel_test::header(request, "Authorization"), std::nullopt);
    EXPECT_EQ(request.limits.total, std::chrono::seconds(30));
    EXPECT_EQ(sent_authorization(client), "token new-access");
    EXPECT_EQ(store.host_token(Url::parse("https://forge.test/git")), "new-access");
}

struct EndpointCase {
    std::string base, endpoint;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.base; }

class TokenEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(TokenEndpoint, TreatsTheBasePathAsAFolder) {
    EXPECT_EQ(kel_client::token_endpoint(Url::parse(GetParam().base)).href(), GetParam().endpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, TokenEndpoint,
    testing::Values(EndpointCase{"https://h.test", "https://h.test/login/oauth/access_token"},
                    EndpointCase{"https://h.test/", "https://h.test/login/oauth/access_token"},
                    EndpointCase{"https://h.test/forgejo", "https://h.test/forgejo/login/oauth/access_token"},
                    EndpointCase{"https://h.test/forgejo/", "https://h.test/forgejo/login/oauth/access_token"},
                    EndpointCase{"http://h.test:3000/a/b?x=1#f", "http://h.test:3000/a/b/login/oauth/access_token"}));

struct ExpiryCase {
    std::uint64_t expires_in;
    std::int64_t after_answer;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.expires_in; }

class NewExpiry : public testing::TestWithParam<ExpiryCase>, public World {};

// The expiry counts from the moment the answer was read (the second clock reading), one minute early.
TEST_P(NewExpiry, IsAnswerTimePlusLifetimeLessAMinute) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    const auto answered = plus(t0, 7);
    clock = {t0, t0, answered};
    KeyInfo store = stored({{"forge.test", oauth(plus(t0, -100))}});
    fake.answer(200, token_answer(GetParam().expires_in));
    kel_client::get_api(store, Url::parse("https://forge.test/"), env());

    const auto saved = kel_client::load_store(keys_file());
    const auto& login = std::get<OAuthLogin>(saved.hosts.at("forge.test"));
    EXPECT_EQ(login.expires_at.unix_seconds, answered.unix_seconds + GetParam().after_answer);
    EXPECT_EQ(login.token, "new-access");
    EXPECT_EQ(login.refresh_token, "new-refresh");
    EXPECT_EQ(saved.aliases.at("forge.test"), "alias.test");
}

INSTANTIATE_TEST_SUITE_P(Refresh, NewExpiry,
                         testing::Values(ExpiryCase{3600, 3540}, ExpiryCase{61, 1}, ExpiryCase{60, 0},
                                         ExpiryCase{0, 0}, ExpiryCase{4294967295u, 4294967235}));

struct AnswerCase {
    long status;
    std::string body, message;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.status; }

class FailedRefresh : public testing::TestWithParam<AnswerCase>, public World {};

TEST_P(FailedRefresh, FailsTheCallAndLeavesTheFileAsItWas) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    const std::string before = kel_test::read_text(keys_file());
    fake.answer(GetParam().status, GetParam().body);
    const std::string fault = fault_of(store, "https://forge.test/");
    EXPECT_EQ(fault, GetParam().message);
    EXPECT_EQ(fault.find("old-refresh"), std::string::npos);
    EXPECT_EQ(kel_test::read_text(keys_file()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, FailedRefresh,
    testing::Values(
        AnswerCase{400, R"({"error":"invalid_grant","error_description":"refresh token expired"})",
                   "api error: refresh token expired"},
        AnswerCase{401, R"({"error":"x"})", "error decoding response body"},
        AnswerCase{499, "not json", "error decoding response body"},
        AnswerCase{500, R"({"error_description":"ignored"})", "unexpected status code 500 Internal Server Error"},
        AnswerCase{201, "{}", "unexpected status code 201 Created"},
        AnswerCase{200, "<html>", "error decoding response body"},
        AnswerCase{200, R"({"access_token":"a","refresh_token":"r","token_type":"t"})", "error decoding response body"},
        AnswerCase{200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":-5})",
                   "error decoding response body"},
        AnswerCase{200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":4294967296})",
                   "error decoding response body"},
        AnswerCase{200, R"({"access_token":1,"refresh_token":"r","token_type":"t","expires_in":5})",
                   "error decoding response body"},
        AnswerCase{200, R"({"access_token":"a","refresh_token":"r","token_type":"t","expires_in":5,"x":)" +
                            std::string(128, '[') + std::string(128, ']') + "}",
                   "error decoding response body"},
        AnswerCase{400, R"({"error_description":"d","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
                   "error decoding response body"}));

TEST_F(Refresh, TransportFailureKeepsItsText) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    kel_client::AccessEnv e = env();
    e.transport = [](const tarnwick::net::Request& r) -> tarnwick::net::Response {
        throw tarnwick::net::TransportError(tarnwick::net::FailureKind::send, r.url, "connection refused");
    };
    try {
        kel_client::get_api(store, Url::parse("https://forge.test/"), e);
        FAIL() << "no failure";
    } catch (const tarnwick::Error& err) {
        EXPECT_EQ(err.message(), "error sending request for url (https://forge.test/login/oauth/access_token)");
    }
}

TEST_F(Refresh, WithoutClientIdNamesTheInstanceButNoCredentials) {
    KeyInfo store = stored({{"forge.test/git", oauth(t0)}});
    EXPECT_EQ(fault_of(store, "https://me:pw@forge.test/git"),
              "Can't refresh token: no client info for https://forge.test/git.");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Refresh, BadSchemeFailsBeforeAnyRequestWithOrWithoutLogin) {
    KeyInfo none;
    EXPECT_EQ(fault_of(none, "ftp://forge.test/"), "scheme must be http or https");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    EXPECT_EQ(fault_of(store, "ftp://forge.test/"), "scheme must be http or https");
    EXPECT_TRUE(fake.requests().empty());
}

// A login the companion tool added after this call read the store must survive the save.
TEST_F(Refresh, SaveKeepsLoginsWrittenSinceTheStoreWasRead) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    KeyInfo meanwhile = kel_client::load_store(keys_file());
    meanwhile.hosts["other.test"] = ApplicationLogin{"you", "other-token"};
    kel_test::write_text(keys_file(), kel_client::write_store(meanwhile));

    fake.answer(200, token_answer(3600));
    kel_client::get_api(store, Url::parse("https://forge.test/"), env());
    const KeyInfo saved = kel_client::load_store(keys_file());
    EXPECT_EQ(std::get<ApplicationLogin>(saved.hosts.at("other.test")).token, "other-token");
    EXPECT_EQ(std::get<OAuthLogin>(saved.hosts.at("forge.test")).token, "new-access");
    EXPECT_TRUE(std::filesystem::exists(keys_file().string() + ".lock"));
}

// Another writer that does not take the lock changes the file while the token request is under way.
struct MeanwhileCase {
    std::string name;
    std::function<void(KeyInfo&)> change;
    std::optional<std::string> saved_token;  // this host's token in the file afterwards; nullopt: no login
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MeanwhileCase& c, std::ostream* os) { *os << c.name; }

class WrittenDuringTheRefresh : public testing::TestWithParam<MeanwhileCase>, public World {};

TEST_P(WrittenDuringTheRefresh, StaysAndOnlyThisLoginsTokensChange) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    kel_client::AccessEnv e = env();
    e.transport = [&, api = e.transport](const tarnwick::net::Request& r) {
        if (!r.url.ends_with("/login/oauth/access_token")) return api(r);
        KeyInfo meanwhile = kel_client::load_store(keys_file());
        meanwhile.hosts["other.test"] = ApplicationLogin{"you", "other-token"};
        GetParam().change(meanwhile);
        kel_test::write_text(keys_file(), kel_client::write_store(meanwhile));
        return tarnwick::net::Response{200, {}, token_answer(3600)};
    };
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test/"), e);

    EXPECT_EQ(sent_authorization(client), "token new-access");
    EXPECT_EQ(store.host_token(Url::parse("https://forge.test/")), "new-access");
    const KeyInfo saved = kel_client::load_store(keys_file());
    EXPECT_EQ(std::get<ApplicationLogin>(saved.hosts.at("other.test")).token, "other-token");
    EXPECT_EQ(saved.aliases.at("forge.test"), "alias.test");
    const auto login = saved.hosts.find("forge.test");
    EXPECT_EQ(login == saved.hosts.end() ? std::nullopt : std::optional(std::visit([](const auto& l) { return l.token; },
                                                                                   login->second)),
              GetParam().saved_token);
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, WrittenDuringTheRefresh,
    testing::Values(
        MeanwhileCase{"another_host_added", [](KeyInfo&) {}, "new-access"},
        MeanwhileCase{"login_renamed", [](KeyInfo& k) { std::get<OAuthLogin>(k.hosts.at("forge.test")).name = "renamed"; },
                      "new-access"},
        // The user logged out, or logged in anew: their choice stands, and this call still has its token.
        MeanwhileCase{"login_removed", [](KeyInfo& k) { k.hosts.erase("forge.test"); }, std::nullopt},
        MeanwhileCase{"logged_in_anew",
                      [](KeyInfo& k) { k.hosts["forge.test"] = ApplicationLogin{"me", "app-token"}; }, "app-token"},
        MeanwhileCase{"refreshed_elsewhere",
                      [](KeyInfo& k) { k.hosts["forge.test"] = OAuthLogin{"me", "their-access", "their-refresh", t0}; },
                      "their-access"}),
    [](const testing::TestParamInfo<MeanwhileCase>& info) { return info.param.name; });

// Another writer leaves keys.json unreadable, or removes it, while the token request is under way.
struct RereadCase {
    std::string name;
    std::optional<std::string> text;  // what the file then holds; nullopt: removed
    bool rewritten;                   // written from the copy read before; otherwise left missing
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RereadCase& c, std::ostream* os) { *os << c.name; }

class ReadAgainForTheWriteBack : public testing::TestWithParam<RereadCase>, public World {};

TEST_P(ReadAgainForTheWriteBack, FailsAndTheCopyReadBeforeIsWrittenWithTheNewTokens) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}, {"other.test", ApplicationLogin{"you", "other-token"}}});
    kel_client::AccessEnv e = env();
    e.transport = [&, api = e.transport](const tarnwick::net::Request& r) {
        if (!r.url.ends_with("/login/oauth/access_token")) return api(r);
        if (GetParam().text) kel_test::write_text(keys_file(), *GetParam().text);
        else std::filesystem::remove(keys_file());
        return tarnwick::net::Response{200, {}, token_answer(3600)};
    };
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test/"), e);

    EXPECT_EQ(sent_authorization(client), "token new-access");
    EXPECT_EQ(store.host_token(Url::parse("https://forge.test/")), "new-access");
    if (!GetParam().rewritten) {
        EXPECT_FALSE(std::filesystem::exists(keys_file()));
        return;
    }
    const KeyInfo saved = kel_client::load_store(keys_file());
    const auto& login = std::get<OAuthLogin>(saved.hosts.at("forge.test"));
    EXPECT_EQ(login.token, "new-access");
    EXPECT_EQ(login.refresh_token, "new-refresh");
    EXPECT_EQ(std::get<ApplicationLogin>(saved.hosts.at("other.test")).token, "other-token");
    EXPECT_EQ(saved.aliases.at("forge.test"), "alias.test");
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, ReadAgainForTheWriteBack,
    testing::Values(RereadCase{"half_written", "{\n  \"hosts\": {\n    \"forge.test\": {\n      \"type\": \"OA", true},
                    RereadCase{"emptied", "", true},
                    RereadCase{"not_a_store", "[]", true},
                    // Every login removed at once: left so, as a login removed meanwhile is.
                    RereadCase{"removed", std::nullopt, false}),
    [](const testing::TestParamInfo<RereadCase>& info) { return info.param.name; });

// The refresh's write fails (keys.json turned into a folder during the token request, which no user's rights
// stop): the call still gets the new login, and the process keeps it for the next call, which finds keys.json as
// `then` leaves it. Once that call is done nothing is kept: a spent refresh token written back is sent again.
struct KeptCase {
    std::string name;
    std::function<void(const std::filesystem::path&, const std::string&)> then;  // keys.json, its text before
    std::int64_t later;                     // seconds after the refresh that the next call comes
    std::string next_token;                 // what the next call sends
    std::vector<std::string> sent;          // the refresh token of each token request by then
    std::string stored_token;               // what keys.json holds for the host afterwards
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class UnwrittenLogin : public testing::TestWithParam<KeptCase>, public World {};

TEST_P(UnwrittenLogin, IsUsedWhileKeysJsonHoldsTheSpentRefreshToken) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    const std::string before = kel_test::read_text(keys_file());
    std::vector<std::string> sent;
    auto now = t0;
    kel_client::AccessEnv e = env();
    e.now = [&] { return now; };
    e.transport = [&, api = e.transport](const tarnwick::net::Request& r) {
        if (!r.url.ends_with("/login/oauth/access_token")) return api(r);
        sent.push_back(nlohmann::json::parse(*r.body)["refresh_token"]);
        if (sent.size() == 1) {
            std::filesystem::remove(keys_file());
            std::filesystem::create_directory(keys_file());
            return tarnwick::net::Response{200, {}, token_answer(3600)};
        }
        return tarnwick::net::Response{200, {}, R"({"access_token":"newer-access","refresh_token":"newer-refresh",)"
                                                R"("token_type":"bearer","expires_in":3600})"};
    };
    const Url url = Url::parse("https://forge.test/");
    kel_client::get_api(store, url, e);
    EXPECT_EQ(store.host_token(url), "new-access");
    EXPECT_TRUE(std::filesystem::is_directory(keys_file()));

    std::filesystem::remove(keys_file());
    GetParam().then(keys_file(), before);
    now = plus(t0, GetParam().later);
    KeyInfo next = kel_client::load_store(keys_file());
    EXPECT_EQ(sent_authorization(kel_client::get_api(next, url, e)), "token " + GetParam().next_token);
    EXPECT_EQ(next.host_token(url), GetParam().next_token);
    EXPECT_EQ(sent, GetParam().sent);
    EXPECT_EQ(kel_client::load_store(keys_file()).host_token(url), GetParam().stored_token);

    kel_test::write_text(keys_file(), before);
    now = t0;
    KeyInfo spent = kel_client::load_store(keys_file());
    kel_client::get_api(spent, url, e);
    EXPECT_EQ(sent.back(), "old-refresh");
}

void restore(const std::filesystem::path& keys_file, const std::string& before) {
    kel_test::write_text(keys_file, before);
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, UnwrittenLogin,
    testing::Values(
        // Mended: the next call writes the kept login.
        KeptCase{"spent_token_still_stored", restore, 0, "new-access", {"old-refresh"}, "new-access"},
        // Its refresh sends the kept refresh token, not the spent one, and writes what it gets.
        KeptCase{"kept_login_expired", restore, 3600, "newer-access", {"old-refresh", "new-refresh"}, "newer-access"},
        KeptCase{"refreshed_elsewhere",
                 [](const std::filesystem::path& file, const std::string&) {
                     KeyInfo theirs;
                     theirs.hosts["forge.test"] = OAuthLogin{"me", "their-access", "their-refresh", plus(t0, 3000)};
                     kel_test::write_text(file, kel_client::write_store(theirs));
                 },
                 0, "their-access", {"old-refresh"}, "their-access"},
        KeptCase{"logged_in_anew",
                 [](const std::filesystem::path& file, const std::string&) {
                     KeyInfo theirs;
                     theirs.hosts["forge.test"] = ApplicationLogin{"me", "app-token"};
                     kel_test::write_text(file, kel_client::write_store(theirs));
                 },
                 0, "app-token", {"old-refresh"}, "app-token"}),
    [](const testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

// A folder takes keys.json's place during the exchange: later calls, which cannot read it, are served by the kept
// login while it needs no refresh; then they fail with the read's error rather than refresh from a store that is not
// the file's.
TEST_F(Refresh, KeptLoginServesWhileKeysJsonCannotBeReadUntilItMustBeRefreshed) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    auto now = t0;
    kel_client::AccessEnv e = env();
    e.now = [&] { return now; };
    e.transport = [&, api = e.transport](const tarnwick::net::Request& r) {
        if (!r.url.ends_with("/login/oauth/access_token")) return api(r);
        std::filesystem::remove(keys_file());
        std::filesystem::create_directory(keys_file());
        fake.answer(200, token_answer(3600));
        return api(r);
    };
    const Url url = Url::parse("https://forge.test/");
    kel_client::get_api(store, url, e);
    EXPECT_EQ(store.host_token(url), "new-access");

    KeyInfo later = kel_client::load_store(keys_file(), url);
    EXPECT_EQ(sent_authorization(kel_client::get_api(later, url, e)), "token new-access");
    const std::string folder_in_place = "cannot read " + keys_file().string() + ": not a regular file (a folder)";
    EXPECT_EQ(kel_test::fault_of([&] { kel_client::load_store(keys_file()); }), folder_in_place);

    now = plus(t0, 3600);
    KeyInfo expired = kel_client::load_store(keys_file(), url);
    EXPECT_EQ(kel_test::fault_of([&] { kel_client::get_api(expired, url, e); }), folder_in_place);
    EXPECT_EQ(fake.requests().size(), 2u);  // the one token request, and the call that the kept login served
}

// Another call refreshed first: its login is used as saved, with no second token request.
TEST_F(Refresh, LoginRefreshedMeanwhileIsUsedWithoutAnotherRequest) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    const std::map<std::string, kel_client::LoginInfo> refreshed{
        {"forge.test", OAuthLogin{"me", "their-access", "their-refresh", plus(t0, 3000)}}};
    stored(refreshed);
    const auto client = kel_client::get_api(store, Url::parse("https://forge.test/"), env());
    EXPECT_EQ(sent_authorization(client), "token their-access");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(store.host_token(Url::parse("https://forge.test/")), "their-access");
}

// Whether another open of the lock file would have to wait right now.
bool lock_is_held(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST_F(Refresh, TokenRequestRunsUnderTheStoresLock) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    const auto lock_file = keys_file().string() + ".lock";
    bool held_during_request = false;
    kel_client::AccessEnv e = env();
    e.transport = [&](const tarnwick::net::Request&) {
        held_during_request = lock_is_held(lock_file);
        return tarnwick::net::Response{200, {}, token_answer(3600)};
    };
    kel_client::get_api(store, Url::parse("https://forge.test/"), e);
    EXPECT_TRUE(held_during_request);
    EXPECT_FALSE(lock_is_held(lock_file));
}

TEST_F(Refresh, NewTokenUnfitForAHeaderIsNotSaved) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    const std::string before = kel_test::read_text(keys_file());
    fake.answer(200, R"({"access_token":"a\nb","refresh_token":"r","token_type":"t","expires_in":5})");
    EXPECT_EQ(fault_of(store, "https://forge.test/"), "API key should be ascii");
    EXPECT_EQ(kel_test::read_text(keys_file()), before);
}

// Calls that refresh at once: one token request, or one failure that every waiter shares.
class ConcurrentRefresh : public Refresh {
protected:
    static constexpr int calls = 4;

    // What each of `calls` concurrent calls ended with: the Authorization its client sends, or the failure.
    std::vector<std::string> run_together(const kel_client::Transport& token_endpoint) {
        kel_test::write_text(ids_file(), "forge.test id\n");
        stored({{"forge.test", oauth(t0)}});
        const kel_client::AccessEnv e{keys_file(), ids_file(), token_endpoint, [] { return t0; }};
        std::vector<std::string> outcomes(calls);
        std::vector<std::thread> threads;
        for (int i = 0; i < calls; ++i)
            threads.emplace_back([&, i] {
                try {
                    KeyInfo store = kel_client::load_store(keys_file());
                    kel_client::get_api(store, Url::parse("https://forge.test/"), e);
                    outcomes[i] = *store.host_token(Url::parse("https://forge.test/"));
                } catch (const tarnwick::Error& err) {
                    outcomes[i] = err.message();
                }
            });
        for (auto& t : threads) t.join();
        return outcomes;
    }
};

TEST_F(ConcurrentRefresh, SendOneTokenRequestAndSaveTheStoreWhole) {
    std::atomic<int> sent{0};
    const auto outcomes = run_together([&](const tarnwick::net::Request&) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return tarnwick::net::Response{200, {}, token_answer(3600)};
    });
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(outcomes, std::vector<std::string>(calls, "new-access"));
    const KeyInfo saved = kel_client::load_store(keys_file());
    EXPECT_EQ(std::get<OAuthLogin>(saved.hosts.at("forge.test")).refresh_token, "new-refresh");
    EXPECT_EQ(saved.aliases.at("forge.test"), "alias.test");
}

TEST_F(ConcurrentRefresh, WaitersShareAFailedRefreshAndALaterCallTriesAgain) {
    std::atomic<int> sent{0};
    const auto fail_slowly = [&](const tarnwick::net::Request& r) -> tarnwick::net::Response {
        ++sent;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        throw tarnwick::net::TransportError(tarnwick::net::FailureKind::send, r.url, "timed out");
    };
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = run_together(fail_slowly);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));  // not one wait each
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(outcomes, std::vector<std::string>(
                            calls, "error sending request for url (https://forge.test/login/oauth/access_token)"));

    KeyInfo store = kel_client::load_store(keys_file());
    kel_client::AccessEnv e = env();
    e.transport = fail_slowly;
    EXPECT_EQ(kel_test::fault_of([&] { kel_client::get_api(store, Url::parse("https://forge.test/"), e); }),
              outcomes[0]);
    EXPECT_EQ(sent, 2);
}

// Calls that run as the server runs them, each with the cancellation made when it was received.
struct CallContext : World {
    // An expired login and its client id, as every call here finds them.
    void expired() {
        kel_test::write_text(ids_file(), "forge.test id\n");
        stored({{"forge.test", oauth(t0)}});
    }

    // The token the call's client got, or its failure.
    std::string run(Cancellation& call, const kel_client::Transport& token_endpoint) {
        const CancellationScope scope(call);
        const kel_client::AccessEnv e{keys_file(), ids_file(), token_endpoint, [] { return t0; }};
        try {
            KeyInfo store = kel_client::load_store(keys_file());
            kel_client::get_api(store, Url::parse("https://forge.test/"), e);
            return *store.host_token(Url::parse("https://forge.test/"));
        } catch (const tarnwick::Error& err) {
            return err.message();
        }
    }

    static void wait_for(const std::atomic<int>& sent, int count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sent < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    static constexpr std::string_view send_failure =
        "error sending request for url (https://forge.test/login/oauth/access_token)";
};

class CallsWithContext : public testing::Test, public CallContext {
protected:
    void SetUp() override { expired(); }
};

// Calls received together, of which only the first found a thread at once: those that start after its refresh
// failed fail with that failure instead of sending a token request each; a call received afterwards tries again.
TEST_F(CallsWithContext, ReceivedBeforeARefreshFailedFailWithItHoweverLateTheyStart) {
    std::atomic<int> sent{0};
    const kel_client::Transport failing = [&](const tarnwick::net::Request& r) -> tarnwick::net::Response {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        throw tarnwick::net::TransportError(tarnwick::net::FailureKind::send, r.url, "timed out");
    };
    std::array<Cancellation, 4> received_together;
    for (Cancellation& call : received_together) EXPECT_EQ(run(call, failing), send_failure);
    EXPECT_EQ(sent, 1);
    Cancellation later;
    EXPECT_EQ(run(later, failing), send_failure);
    EXPECT_EQ(sent, 2);
}

// Once its token request is sent, the refreshing call's cancellation ends only that call: the exchange runs on,
// writes what it got, and the calls that wait for it share its outcome without a token request of their own.
struct CancelledRefreshCase {
    std::string name;
    long status;
    std::string body, waiters_got, saved_refresh_token;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CancelledRefreshCase& c, std::ostream* os) { *os << c.name; }

class CancelledRefreshingCall : public testing::TestWithParam<CancelledRefreshCase>, public CallContext {
protected:
    void SetUp() override { expired(); }
};

TEST_P(CancelledRefreshingCall, EndsAtOnceWhileItsExchangeEndsForTheWaiters) {
    std::atomic<int> sent{0};
    std::atomic<bool> release{false};
    const kel_client::Transport endpoint = [&](const tarnwick::net::Request&) {
        ++sent;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!release && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return tarnwick::net::Response{GetParam().status, {}, GetParam().body};
    };
    std::array<Cancellation, 3> calls;
    std::array<std::string, 3> outcomes;
    std::thread first([&] { outcomes[0] = run(calls[0], endpoint); });
    wait_for(sent, 1);
    std::thread second([&] { outcomes[1] = run(calls[1], endpoint); });
    std::thread third([&] { outcomes[2] = run(calls[2], endpoint); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both wait for the first one's turn
    calls[0].cancel();
    first.join();  // before the endpoint answers
    EXPECT_EQ(outcomes[0], "the call was cancelled");
    EXPECT_EQ(std::get<OAuthLogin>(kel_client::load_store(keys_file()).hosts.at("forge.test")).refresh_token,
              "old-refresh");

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release = true;
    });
    EXPECT_TRUE(kel_client::finish_refreshes());
    EXPECT_EQ(std::get<OAuthLogin>(kel_client::load_store(keys_file()).hosts.at("forge.test")).refresh_token,
              GetParam().saved_refresh_token);
    for (std::thread* t : {&releaser, &second, &third}) t->join();
    EXPECT_EQ(outcomes[1], GetParam().waiters_got);
    EXPECT_EQ(outcomes[2], GetParam().waiters_got);
    EXPECT_EQ(sent, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, CancelledRefreshingCall,
    testing::Values(CancelledRefreshCase{"answered", 200, World::token_answer(3600), "new-access", "new-refresh"},
                    CancelledRefreshCase{"refused", 400, R"({"error_description":"refresh token expired"})",
                                         "api error: refresh token expired", "old-refresh"}),
    [](const testing::TestParamInfo<CancelledRefreshCase>& info) { return info.param.name; });

// A cancelled call stops waiting at once, for another call's refresh turn and for another process's lock.
TEST_F(CallsWithContext, ACancelledCallStopsWaitingForAnotherRefresh) {
    constexpr auto slow = std::chrono::seconds(4);
    std::atomic<int> sent{0};
    const kel_client::Transport endpoint = [&](const tarnwick::net::Request&) {
        ++sent;
        std::this_thread::sleep_for(slow);
        return tarnwick::net::Response{200, {}, token_answer(3600)};
    };
    std::array<Cancellation, 2> calls;
    std::string refreshed;
    std::thread refreshing([&] { refreshed = run(calls[0], endpoint); });
    wait_for(sent, 1);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        calls[1].cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(calls[1], endpoint), "the call was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, slow / 2) << "waited for the other call's turn";
    canceller.join();
    refreshing.join();
    EXPECT_EQ(refreshed, "new-access");
    EXPECT_EQ(sent, 1);

    stored({{"forge.test", oauth(t0)}});
    const int holder = ::open((keys_file().string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    Cancellation waiting_for_the_lock;
    std::thread lock_canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waiting_for_the_lock.cancel();
    });
    const auto locked_at = std::chrono::steady_clock::now();
    EXPECT_EQ(run(waiting_for_the_lock, endpoint), "the call was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - locked_at, std::chrono::seconds(10)) << "waited for the lock";
    lock_canceller.join();
    ::close(holder);
    EXPECT_EQ(sent, 1);
}

// Another process (the companion tool, say) that holds the lock is waited for, but not for ever.
TEST_F(Refresh, WaitForALockHeldElsewhereIsBounded) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    const auto lock_file = keys_file().string() + ".lock";
    const int holder = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fault_of(store, "https://forge.test/"),
              "Can't refresh token: another refresh did not end within 35 seconds");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(34));
    EXPECT_LT(waited, std::chrono::seconds(45));
    EXPECT_TRUE(fake.requests().empty());
    ::close(holder);
}


// The call's own token request and write-back outlast its wait: it fails saying so, not that another refresh did, and
// the exchange goes on to write its tokens.
TEST_F(Refresh, AWaitForTheCallsOwnRefreshIsBoundedAndSaysSo) {
    kel_test::write_text(ids_file(), "forge.test id\n");
    KeyInfo store = stored({{"forge.test", oauth(t0)}});
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    kel_client::AccessEnv e = env();
    e.transport = [&](const tarnwick::net::Request&) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        return tarnwick::net::Response{200, {}, token_answer(3600)};
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kel_test::fault_of([&] { kel_client::get_api(store, Url::parse("https://forge.test/"), e); }),
              "Can't refresh token: the token request and the write of its tokens to keys.json did not end within 35 "
              "seconds");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(34));
    EXPECT_LT(waited, std::chrono::seconds(45));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(kel_client::finish_refreshes());
    EXPECT_EQ(std::get<OAuthLogin>(kel_client::load_store(keys_file()).hosts.at("forge.test")).refresh_token,
              "new-refresh");
}

}  // namespace
