/*
 * Checks how render_report lays out an Error: the message after "Error: ", then a "Caused by:"
 * block when context has wrapped earlier messages, then a "Location:" block naming this test file.
 * It also checks that context keeps the inner error's code and location while moving the inner
 * message into causes.
 */
#include <gtest/gtest.h>

#include "support/core/error.hpp"

namespace {

using tarnwick::Error;

TEST(ErrorReport, NoCausesHasOnlyMessageAndLocation) {
    Error e("relative URL without a base");
    const std::string report = tarnwick::render_report(e);
    // The location is this file's path followed by a line number, so only the text up to the colon
    // is compared and the number can change freely.
    const std::string expected_start = "Error: relative URL without a base\n\nLocation:\n    tests/unit/entry/error_report_test.cpp:";
    EXPECT_EQ(report.substr(0, expected_start.size()), expected_start);
    EXPECT_EQ(report.back(), '\n');
    // With no cause the report has no "Caused by:" heading at all.
    EXPECT_EQ(report.find("Caused by:"), std::string::npos);
}

TEST(ErrorReport, OneCauseIsIndentedFourBlanksWithoutNumber) {
    // A lone cause carries no index, and each of its lines, including the second one, is indented
    // four blanks.
    Error e = Error("connection refused\nsecond line").context("HEAD https://example.org/x");
    const std::string report = tarnwick::render_report(e);
    EXPECT_NE(report.find("Error: HEAD https://example.org/x\n\nCaused by:\n    connection refused\n    second line\n\nLocation:\n"),
              std::string::npos)
        << report;
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
    // Causes run from the nearest wrapper down to the root; with two or more, each one gets an
    // index "   0: " and its continuation lines line up six blanks in, under the text.
    Error e = Error("root").context("middle\nmore").context("top");
    const std::string report = tarnwick::render_report(e);
    EXPECT_NE(report.find("Error: top\n\nCaused by:\n   0: middle\n      more\n   1: root\n\nLocation:\n"), std::string::npos)
        << report;
}

TEST(ErrorReport, ContextKeepsCodeAndLocation) {
    Error e(tarnwick::rpc_code::invalid_request, "inner");
    Error outer = e.context("outer");
    EXPECT_EQ(outer.code(), tarnwick::rpc_code::invalid_request);
    // Wrapping keeps the location of the error it wraps, not the place where context was called.
    EXPECT_EQ(outer.location().line(), e.location().line());
    ASSERT_EQ(outer.causes().size(), 1u);
    EXPECT_EQ(outer.causes()[0], "inner");
}

}  // namespace
