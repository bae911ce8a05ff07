// The parser agrees with Node's URL on a table of inputs, and says the right text for each failure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/core/error.hpp"
#include "support/url/url.hpp"

namespace {

using nlohmann::json;
using tarnwick::url::Url;

const std::string cases_path = TARNWICK_FIXTURES "/url/cases.json";
const std::string script_path = TARNWICK_FIXTURES "/../unit/url/node_href.mjs";

json load_cases() {
    std::ifstream in(cases_path);
    return json::parse(in);
}

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs a program without a shell and returns its standard output; nullopt when it fails.
std::optional<std::string> run(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[65536];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

struct Outcome {
    std::optional<Url> url;
    std::string failure;
};

Outcome parse_case(const json& c) {
    std::optional<Url> base;
    if (c.contains("base")) base = Url::parse(c["base"].get<std::string>());
    try {
        return {Url::parse(c["input"].get<std::string>(), base ? &*base : nullptr), {}};
    } catch (const tarnwick::Error& e) {
        return {std::nullopt, e.message()};
    }
}

std::string describe(const json& c) {
    return "input " + c["input"].dump() + (c.contains("base") ? " against " + c["base"].dump() : std::string());
}

std::string prefixed(char mark, std::optional<std::string_view> part) {
    return part && !part->empty() ? mark + std::string(*part) : std::string();
}

TEST(UrlFailures, EachFailureGivesItsText) {
    for (const auto& c : load_cases()) {
        if (!c.contains("failure")) continue;
        SCOPED_TRACE(describe(c));
        auto outcome = parse_case(c);
        EXPECT_FALSE(outcome.url) << "parsed as " << outcome.url->href();
        EXPECT_EQ(outcome.failure, c["failure"].get<std::string>());
    }
}

TEST(UrlAgainstNode, HrefAndComponentsAgree) {
    auto node = find_on_path("node");
    if (!node) GTEST_SKIP() << "node is not on PATH, so there is no reference parser to compare with";
    auto cases = load_cases();
    auto output = run({*node, script_path, cases_path});
    ASSERT_TRUE(output) << "node did not run " << script_path;
    auto theirs = json::parse(*output);
    ASSERT_EQ(theirs.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& t = theirs[i];
        SCOPED_TRACE(describe(c));
        auto outcome = parse_case(c);
        if (!t["ok"].get<bool>()) {
            EXPECT_FALSE(outcome.url) << "Node refuses it, we gave " << outcome.url->href();
            continue;
        }
        ASSERT_TRUE(outcome.url) << "Node gives " << t["href"] << ", we failed with " << outcome.failure;
        const Url& u = *outcome.url;
        EXPECT_EQ(u.href(), t["href"].get<std::string>());
        EXPECT_EQ(std::string(u.scheme()) + ":", t["protocol"].get<std::string>());
        EXPECT_EQ(u.username(), t["username"].get<std::string>());
        EXPECT_EQ(u.password(), t["password"].get<std::string>());
        EXPECT_EQ(u.host(), t["hostname"].get<std::string>());
        EXPECT_EQ(u.port() ? std::to_string(*u.port()) : "", t["port"].get<std::string>());
        EXPECT_EQ(u.path(), t["pathname"].get<std::string>());
        EXPECT_EQ(prefixed('?', u.query()), t["search"].get<std::string>());
        EXPECT_EQ(prefixed('#', u.fragment()), t["hash"].get<std::string>());
    }
}

}  // namespace
