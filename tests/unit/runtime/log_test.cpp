/*
 * Follows a log line from filter to text: a filter gives each target a level, a logger drops or
 * passes the message, field values are quoted and cut, and a formatter adds the UTC time and
 * level. Some tests call one of these parts directly; the others log through a Logger and read
 * whole lines back from a LogCapture, which takes the filter text. The capture has to exist before
 * the lines a test wants to see are logged, while a logger may be older than the capture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include "runtime/log.hpp"
#include "support/log_capture.hpp"

namespace tarvane_embed::log {
namespace {

TEST(LogFilter, MostSpecificDirectiveWins) {
    struct Case {
        const char* filter;
        const char* target;
        Level expected;
    };
    // A directive covers its target and what lies below it after "::", so one for sink reaches
    // sink::cloud::client but not sinkhole. The longest match wins, in whichever order the
    // directives stand. A target that no directive covers gets info, and level names may be in
    // capitals.
    const Case cases[] = {
        {"info", "tarvane_embed::poll", Level::info},
        {"debug", "tarvane_embed", Level::debug},
        {"info,tarvane_embed::sink=debug", "tarvane_embed::sink", Level::debug},
        {"info,tarvane_embed::sink=debug", "tarvane_embed::sink::cloud::client", Level::debug},
        {"info,tarvane_embed::sink=debug", "tarvane_embed::sinkhole", Level::info},
        {"info,tarvane_embed::sink=debug", "tarvane_embed::poll", Level::info},
        {"tarvane_embed=warn,tarvane_embed::sink::ble=trace", "tarvane_embed::sink::ble::gatt", Level::trace},
        {"tarvane_embed::sink::ble=trace,tarvane_embed=warn", "tarvane_embed::sink::ble::gatt", Level::trace},
        {"tarvane_embed=warn", "tarvane_embed::modbus", Level::warn},
        {"tarvane_embed::poll=error", "tarvane_embed::modbus", Level::info},
        {"WARN", "tarvane_embed", Level::warn},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.filter);
        ASSERT_TRUE(filter) << c.filter;
        EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, InvalidTextIsRejected) {
    // One bad directive rejects the whole text, even when the rest is valid, as in
    // "info,tarvane_embed=loud".
    for (const char* text : {"", "loud", "info,tarvane_embed=loud", "a b=info", "=info", ",,"}) {
        EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
    }
}

TEST(LogLine, FieldValuesAreQuotedOnlyWhenNeeded) {
    struct Case {
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", "\"\""},
        {"modbus read failed", "\"modbus read failed\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"bell\x07", "\"bell\\x07\""},
        {"a=b", "\"a=b\""},
        {"back\\slash", "\"back\\\\slash\""},
        // Unicode text stays as it is; what a terminal could act on is escaped.
        {"Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe"},
        {"csi\u009b2J", "\"csi\\u009b2J\""},
        {"nel\u0085", "\"nel\\u0085\""},
        {"line\u2028sep\u2029", "\"line\\u2028sep\\u2029\""},
        {"raw\x9b", "\"raw\\x9b\""},
        {"cut\xe2\x80", "\"cut\\xe2\\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_value(c.value), c.shown) << c.value;
}

TEST(LogLine, LongFieldValuesAreCutAtACharacterWithTheirLength) {
    // 4096 characters is exactly the limit, so the value stays whole and unquoted. A longer one is
    // quoted even if it is all letters, with the note on its length inside the quotes.
    EXPECT_EQ(quote_value(std::string(4096, 'a')), std::string(4096, 'a'));
    EXPECT_EQ(quote_value(std::string(1'000'000, 'a')),
              "\"" + std::string(4096, 'a') + "...[1000000 bytes in all]\"");
    // A two-byte character across the limit is left out whole.
    std::string text = std::string(4095, 'a') + "\u00fc" + std::string(10, 'b');
    // The two-byte character would end at 4097, so the cut falls at 4095. The length in the note
    // is that of the input: 4095 + 2 + 10 = 4107.
    EXPECT_EQ(quote_value(text), "\"" + std::string(4095, 'a') + "...[4107 bytes in all]\"");
    // The limit is on what is shown: escapes count at their written length and are never split.
    std::string controls(5000, '\x01');
    std::string shown;
    // Each control character is written as four, so 4096 / 4 = 1024 of them fit. An escaped quote
    // takes two, hence the 2048 further down.
    for (int i = 0; i < 1024; ++i) shown += "\\x01";
    EXPECT_EQ(quote_value(controls), "\"" + shown + "...[5000 bytes in all]\"");
    std::string quotes;
    for (int i = 0; i < 2048; ++i) quotes += "\\\"";
    EXPECT_EQ(quote_value(std::string(3000, '"')), "\"" + quotes + "...[3000 bytes in all]\"");
}

TEST(LogLine, ALineStaysWithinSixteenKibibytesWhateverItsFields) {
    testing::LogCapture capture("info");
    Logger logger("tarvane_embed::sink::cloud::client");
    // Five fields at 4096 characters each would make 20480, more than the 16384 allowed for a
    // line, so the limit on single values is not enough here.
    const std::string big(20000, 'x'), controls(20000, '\x7f');
    logger.info("ota command received", {{"a", big}, {"b", controls}, {"c", big}, {"d", controls}, {"e", big}, {"f", "end"}});
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), 16u * 1024) << lines[0].size();
    // Every field is still there, each saying how long it was.
    for (const char* name : {" a=\"", " b=\"", " c=\"", " d=\"", " e=\"", " f="}) {
        EXPECT_NE(lines[0].find(name), std::string::npos) << name;
    }
    // The note is followed by the closing quote and the next field, so shortening the line must
    // not break the quoting.
    EXPECT_NE(lines[0].find("...[20000 bytes in all]\" b="), std::string::npos);
}

TEST(LogLine, OneLineWithUtcTimeLevelTargetMessageAndFields) {
    testing::LogCapture capture("info");
    Logger logger("tarvane_embed::poll");
    logger.info("poll tick", {{"seq", 7u}, {"modbus_open", false}, {"error", Error("x\ny")}});
    // Below the capture's info level; the count of one line shows that it was dropped.
    logger.debug("hidden");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The level is padded to five characters, hence the two spaces before INFO. The newline in the
    // error must come out as a backslash and an n, or the entry would spread over two lines.
    std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarvane_embed::poll: poll tick seq=7 modbus_open=false error="x\\ny")");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

// One formatter, lines in this order: the date part it keeps from the last second must follow
// the time forwards, backwards and across days, months and leap days.
TEST(LogLine, TimeIsUtcToTheMicrosecondWhateverTheOrderOfLines) {
    using namespace std::chrono;
    struct Case {
        std::int64_t seconds;
        std::int64_t micros;
        spdlog::level::level_enum level;
        std::string expected;
    };
    // The rows step from leap day to 1 March and back again, so a date kept from the row before
    // would show. Two rows share the second 1797434468 and differ only in microseconds, which must
    // be padded to six digits: 42 becomes 000042.
    const Case cases[] = {
        {0, 0, spdlog::level::info, "1970-01-01T00:00:00.000000Z  INFO t: m\n"},
        {1709251199, 999999, spdlog::level::warn, "2024-02-29T23:59:59.999999Z  WARN t: m\n"},
        {1709251200, 0, spdlog::level::err, "2024-03-01T00:00:00.000000Z ERROR t: m\n"},
        {1709251199, 500000, spdlog::level::debug, "2024-02-29T23:59:59.500000Z DEBUG t: m\n"},
        {1797434468, 123, spdlog::level::trace, "2026-12-16T15:21:08.000123Z TRACE t: m\n"},
        {1797434468, 42, spdlog::level::info, "2026-12-16T15:21:08.000042Z  INFO t: m\n"},
        {4102444799, 1, spdlog::level::info, "2099-12-31T23:59:59.000001Z  INFO t: m\n"},
    };
    auto formatter = line_formatter();
    for (const auto& c : cases) {
        spdlog::log_clock::time_point when{duration_cast<spdlog::log_clock::duration>(seconds(c.seconds) + microseconds(c.micros))};
        spdlog::details::log_msg msg(when, spdlog::source_loc{}, "t", c.level, "m");
        spdlog::memory_buf_t out;
        formatter->format(msg, out);
        EXPECT_EQ(std::string(out.data(), out.size()), c.expected);
    }
}

TEST(LogLine, FilterAppliesToLoggersMadeBeforeIt) {
    // Must stay above the capture, which brings in the filter: the test is that a logger made
    // earlier still follows it.
    Logger early("tarvane_embed::early");
    testing::LogCapture capture("warn,tarvane_embed::early=debug");
    Logger other("tarvane_embed::other");
    early.debug("early debug");
    other.info("other info");
    other.warn("other warn");
    EXPECT_EQ(capture.count("early debug"), 1u);
    EXPECT_EQ(capture.count("other info"), 0u);
    EXPECT_EQ(capture.count("other warn"), 1u);
}

}  // namespace
}  // namespace tarvane_embed::log
