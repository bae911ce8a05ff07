// docs/limits.md's tables of the tool calls that run at once over HTTP and of the connections at small limits, read
// from the document and checked cell by cell against the plan the code makes for that limit and that number of
// processors; and the plan at every limit from the floor up leaves one call what it holds at once.
#include <gtest/gtest.h>

#include <algorithm>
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

// The cells of a markdown table row, trimmed; empty for a line that is no row. `indent`: the spaces before a row of a
// table inside a list item.
std::vector<std::string> cells(const std::string& line, std::size_t indent = 0) {
    std::vector<std::string> out;
    if (line.size() <= indent || line.find_first_not_of(' ') != indent || line[indent] != '|') return out;
    std::string cell;
    for (const char c : line.substr(indent + 1)) {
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

// The limits a cell names: one ("256"), or each of a range ("19 to 64").
std::vector<std::size_t> limits_named(const std::string& cell) {
    const std::size_t first = leading_number(cell);
    const auto to = cell.find(" to ");
    const std::size_t last = to == std::string::npos ? first : leading_number(cell.substr(to + 4));
    std::vector<std::size_t> out;
    for (std::size_t limit = first; limit <= last && limit > 0; ++limit) out.push_back(limit);
    return out;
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
        const std::vector<std::size_t> limits = limits_named(row[0]);
        ASSERT_FALSE(limits.empty()) << row[0];
        for (std::size_t c = 1; c < head.size(); ++c) {
            const std::size_t processors = leading_number(head[c]);
            ASSERT_GT(processors, 0u) << head[c];
            std::vector<std::size_t> counts{processors};
            // "16 or more": the most processors a machine of ours has, too.
            if (head[c].ends_with("or more")) counts.push_back(64);
            for (const std::size_t limit : limits) {
                for (const std::size_t n : counts) {
                    const Plan plan = plan_http(limit, static_cast<unsigned>(n), http::max_waiting);
                    EXPECT_EQ(std::to_string(calls_at_once(plan)), row[c])
                        << "docs/limits.md says " << row[c] << " calls at once at a hard limit of " << limit
                        << " with " << n << " processors";
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

TEST(LimitsDocument, EveryCellOfTheConnectionsTableIsWhatThePlanShares) {
    std::vector<std::vector<std::string>> table;
    for (const std::string& line : section("## Descriptors"))
        if (auto row = cells(line, 2); !row.empty()) table.push_back(std::move(row));
    ASSERT_GE(table.size(), 3u) << "no table of connections at small limits in the Descriptors section";
    ASSERT_EQ(table[0], (std::vector<std::string>{"hard limit", "connections", "waiting for a slot"}));
    for (std::size_t r = 2; r < table.size(); ++r) {
        const std::vector<std::string>& row = table[r];
        ASSERT_EQ(row.size(), 3u) << row[0];
        for (const std::size_t limit : limits_named(row[0])) {
            // Below 128 descriptors there is one event loop, whatever the processors.
            for (const unsigned processors : {1u, 2u, 16u, 64u}) {
                const Plan plan = plan_http(limit, processors, http::max_waiting);
                EXPECT_EQ(std::to_string(plan.connections), row[1]) << "at a hard limit of " << limit;
                EXPECT_EQ(std::to_string(plan.admitting), row[2]) << "at a hard limit of " << limit;
            }
        }
    }
}

// The connections, those that wait and what the process holds itself leave one call what it holds at once, at every
// limit at which HTTP serves; where nothing needs to shrink, the shares are half the limit (16 to 1024) and 8.
TEST(DescriptorPlan, EveryLimitFromTheFloorLeavesOneCallItsDescriptorsBesideTheConnections) {
    for (std::size_t limit = http_floor; limit <= 5000; ++limit) {
        for (const unsigned processors : {1u, 2u, 4u, 16u, 64u}) {
            const Plan plan = plan_http(limit, processors, http::max_waiting);
            const std::size_t own = http_own + plan.event_loops * per_event_loop;
            ASSERT_LE(own + plan.connections + plan.admitting + call_at_most, limit)
                << limit << " descriptors, " << processors << " processors";
            ASSERT_GE(plan.connections, least_connections) << limit;
            ASSERT_LE(plan.admitting, http::max_waiting) << limit;
            ASSERT_GE(calls_at_once(plan), 1u) << limit;
            if (limit >= 49) {
                EXPECT_EQ(plan.connections, std::clamp<std::size_t>(limit / 2, 16, 1024)) << limit;
                EXPECT_EQ(plan.admitting, http::max_waiting) << limit;
            }
        }
    }
    // One below the floor leaves less than the fewest connections.
    const Plan below = plan_http(http_floor - 1, 1, http::max_waiting);
    EXPECT_GT(http_own + per_event_loop + below.connections + below.admitting + call_at_most, http_floor - 1);
    EXPECT_EQ(plan_http(http_floor, 1, http::max_waiting).connections, least_connections);
}

}  // namespace
}  // namespace tarnwick::descriptors
