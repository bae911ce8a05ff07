// docs/limits.md's table of the tool calls that run at once over HTTP, read from the document and checked cell by
// cell against the plan the code makes for that limit and that number of processors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/connections.hpp"
#include "support/core/descriptors.hpp"

namespace tarnwick::descriptors {
namespace {

// The cells of a markdown table row, trimmed; empty for a line that is no row.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    if (!line.starts_with('|')) return out;
    std::string cell;
    for (const char c : line.substr(1)) {
        if (c != '|') {
            cell += c;
            continue;
        }
        const auto first = cell.find_first_not_of(' ');
        out.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
        cell.clear();
    }
    return out;
}

// The number a cell starts with ("1,024", "16 or more"); 0 for none.
std::size_t leading_number(const std::string& cell) {
    std::size_t n = 0;
    for (const char c : cell) {
        if (c == ',') continue;
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// The lines of the document's section that starts with `heading`, up to the next heading of its level.
std::vector<std::string> section(const std::string& heading) {
    std::ifstream file(std::string(TARNWICK_DOCS) + "/limits.md");
    EXPECT_TRUE(file) << "cannot read docs/limits.md";
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("## ")) inside = line == heading;
        else if (inside) lines.push_back(line);
    }
    return lines;
}

TEST(LimitsDocument, EveryCellOfTheCallsTableIsWhatThePlanRunsAtOnce) {
    std::vector<std::vector<std::string>> table;
    for (const std::string& line : section("## Descriptors"))
        if (auto row = cells(line); !row.empty()) table.push_back(std::move(row));
    ASSERT_GE(table.size(), 3u) << "no table of calls in the Descriptors section of docs/limits.md";
    const std::vector<std::string>& head = table[0];
    ASSERT_EQ(head[0], "hard limit");
    std::size_t checked = 0;
    for (std::size_t r = 2; r < table.size(); ++r) {
        const std::vector<std::string>& row = table[r];
        ASSERT_EQ(row.size(), head.size()) << row[0];
        const std::size_t limit = leading_number(row[0]);
        ASSERT_GT(limit, 0u) << row[0];
        for (std::size_t c = 1; c < head.size(); ++c) {
            const std::size_t processors = leading_number(head[c]);
            ASSERT_GT(processors, 0u) << head[c];
            std::vector<std::size_t> counts{processors};
            // "16 or more": the most processors a machine of ours has, too.
            if (head[c].ends_with("or more")) counts.push_back(64);
            for (const std::size_t n : counts) {
                const Plan plan = plan_http(limit, static_cast<unsigned>(n), http::max_waiting);
                EXPECT_EQ(std::to_string(calls_at_once(plan)), row[c])
                    << "docs/limits.md says " << row[c] << " calls at once at a hard limit of " << limit << " with "
                    << n << " processors";
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace tarnwick::descriptors
