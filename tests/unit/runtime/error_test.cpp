/*
 * Checks that an error keeps its chain of causes while context is wrapped around it, and how that
 * chain is printed on one line and as a report. The newest context becomes the message and what it
 * wrapped moves down into the causes.
 */
#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace tarvane_embed {
namespace {

TEST(Error, ContextStacksMessagesOutermostFirst) {
    Error e = Error("No such file or directory").context("failed to read config file: /x/config.toml");
    EXPECT_EQ(e.message(), "failed to read config file: /x/config.toml");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
    EXPECT_EQ(e.full_text(), "failed to read config file: /x/config.toml: No such file or directory");
    EXPECT_TRUE(e.mentions("No such file"));
    EXPECT_FALSE(e.mentions("Broken pipe"));
}

TEST(Error, WithContextLeavesSuccessAlone) {
    Result<int> ok = 5;
    // On success the value passes through and the context text is dropped.
    EXPECT_EQ(*with_context(ok, "outer"), 5);
    Result<int> failed = err("inner");
    auto wrapped = with_context(failed, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().full_text(), "outer: inner");
}

TEST(Error, StandardErrorReport) {
    struct Case {
        Error error;
        std::string report;
    };
    // The report has three shapes: no cause gives a single line, one cause is listed without a
    // number, and two or more are numbered from 0, outermost first.
    const Case cases[] = {
        {Error("serial.port must not be empty"), "Error: serial.port must not be empty\n"},
        {Error("No such file or directory").context("failed to read config file: /c.toml"),
         "Error: failed to read config file: /c.toml\n\nCaused by:\n    No such file or directory\n"},
        {Error("c").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

}  // namespace
}  // namespace tarvane_embed
