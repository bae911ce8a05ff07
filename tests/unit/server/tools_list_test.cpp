// The whole "tools/list" answer against the checked-in golden file, so a diff of that file reviews every
// description and schema. After adding or changing tools on purpose, rewrite it and review the diff:
//   TARNWICK_REWRITE_GOLDEN=1 ctest --test-dir build -R server.ToolsList
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/registry.hpp"
#include "server/forgejo_server.hpp"

namespace tarnwick::server {
namespace {

const std::string golden_path = std::string(TARNWICK_FIXTURES) + "/tools_list.json";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ToolsList, MatchesTheGoldenFile) {
    const auto registry = ForgejoServer::tool_router();
    // What a session sends is the text written once; it says what the list says.
    const std::string answer = nlohmann::json::parse(registry->list_tools_text()).dump(2) + "\n";
    EXPECT_EQ(registry->list_tools_text(), registry->list_tools().dump());
    if (const char* rewrite = std::getenv("TARNWICK_REWRITE_GOLDEN"); rewrite && std::string(rewrite) == "1") {
        std::ofstream(golden_path, std::ios::binary | std::ios::trunc) << answer;
        GTEST_SKIP() << "rewrote " << golden_path;
    }
    const std::string golden = read_text(golden_path);
    ASSERT_FALSE(golden.empty()) << golden_path << " is missing; rewrite it with TARNWICK_REWRITE_GOLDEN=1";
    EXPECT_EQ(answer, golden) << "the tool list changed; if on purpose, rewrite " << golden_path
                              << " with TARNWICK_REWRITE_GOLDEN=1 and review its diff";
}

}  // namespace
}  // namespace tarnwick::server
