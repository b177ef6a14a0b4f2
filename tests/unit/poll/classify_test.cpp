/*
 * Covers the way from a register reading to its status, and from a sample to the one line of text
 * that shows it. Classification turns a value, an error text and a failure kind into a status with
 * an optional value; the status has a numeric wire code and a fixed text, and the summary prints
 * the value or, without one, that text. The cases are plain tables, with no bus, clock or shared
 * state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "poll/classify.hpp"
#include "poll/fanout.hpp"

namespace tarvane_embed::poll {
namespace {

// Fixes the name, number and data type, which the classification cases do not vary. Without a
// third argument the failure has no kind, which is a case of its own: it becomes a decode error.
RegisterReading reading(std::optional<double> value, std::optional<std::string> error,
                        std::optional<FailureKind> failure = std::nullopt) {
    return RegisterReading{"r", 1, DataType::uint16, value, std::move(error), failure};
}

// The status follows the failure's kind, never its words: a message that says "exception" or
// "timed out" of another kind stays what its kind is.
TEST(ClassifyRegister, TheKindDecidesNotTheWords) {
    struct Case {
        RegisterReading in;
        ReadingStatus status;
        std::optional<double> value;
    };
    // A value wins over everything else: 2.0 with an error and a crc failure is still ok. Without
    // a value the kind decides; framing and crc both end as decode errors, and a reading with
    // neither value nor error becomes a decode error saying "unknown". A timeout takes no message,
    // so the reading's own words are dropped there.
    const Case cases[] = {
        {reading(1.5, std::nullopt), ReadingStatus::ok(), 1.5},
        {reading(2.0, "modbus read failed", FailureKind::crc), ReadingStatus::ok(), 2.0},
        {reading(std::nullopt, std::nullopt), ReadingStatus::decode_error("unknown"), std::nullopt},
        {reading(std::nullopt, "modbus exception response", FailureKind::exception),
         ReadingStatus::modbus_exception("modbus exception response"), std::nullopt},
        {reading(std::nullopt, "the slave said no", FailureKind::exception),
         ReadingStatus::modbus_exception("the slave said no"), std::nullopt},
        {reading(std::nullopt, "modbus read timed out", FailureKind::timed_out), ReadingStatus::timeout(), std::nullopt},
        {reading(std::nullopt, "no answer", FailureKind::timed_out), ReadingStatus::timeout(), std::nullopt},
        {reading(std::nullopt, "exception timed out", FailureKind::framing),
         ReadingStatus::decode_error("exception timed out"), std::nullopt},
        {reading(std::nullopt, "modbus read timed out", FailureKind::crc),
         ReadingStatus::decode_error("modbus read timed out"), std::nullopt},
        {reading(std::nullopt, "modbus read failed", FailureKind::line_lost),
         ReadingStatus::serial_error("modbus read failed"), std::nullopt},
        {reading(std::nullopt, "modbus read failed"), ReadingStatus::decode_error("modbus read failed"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = classify_register(c.in);
        EXPECT_EQ(result.status, c.status) << c.in.error.value_or("<none>");
        EXPECT_EQ(result.value, c.value);
    }
}

TEST(ReadingStatus, CodesAndTexts) {
    // The message given to a status does not show in its text: serial_error("x") reads
    // "serial_error".
    const std::tuple<ReadingStatus, std::uint8_t, std::string_view> cases[] = {
        {ReadingStatus::ok(), 0, "ok"},
        {ReadingStatus::modbus_exception("x"), 1, "modbus_exception"},
        {ReadingStatus::timeout(), 2, "timeout"},
        {ReadingStatus::serial_error("x"), 3, "serial_error"},
        {ReadingStatus::decode_error("x"), 4, "decode_error"},
    };
    for (const auto& [status, code, text] : cases) {
        EXPECT_EQ(status.wire_code(), code);
        EXPECT_EQ(status.text(), text);
    }
}

TEST(SampleSummary, ValuesWithFourDecimalsOtherwiseTheStatusText) {
    Sample sample;
    // The number is printed before the name. -0.00004 rounds to zero at four decimals but keeps
    // its sign, and a reading that is ok without a value prints "ok" in the value's place.
    sample.readings = {
        {"meter.voltage", 0, 230.1, ReadingStatus::ok()},
        {"meter.current", 1, -0.00004, ReadingStatus::ok()},
        {"meter.status", 2, std::nullopt, ReadingStatus::timeout()},
        {"meter.flags", 3, std::nullopt, ReadingStatus::modbus_exception("modbus exception response")},
        {"meter.odd", 4, std::nullopt, ReadingStatus::ok()},
        {"meter.bad", 5, std::nullopt, ReadingStatus::decode_error("modbus read failed")},
    };
    EXPECT_EQ(sample_summary(sample),
              "[0:meter.voltage=230.1000, 1:meter.current=-0.0000, 2:meter.status=timeout, "
              "3:meter.flags=modbus_exception, 4:meter.odd=ok, 5:meter.bad=decode_error]");
    EXPECT_EQ(sample_summary(Sample{}), "[]");
}

TEST(SampleSummary, ValuesAtTheEdgesOfTheFormat) {
    // Infinities and NaN print as words, without decimals.
    const struct {
        double value;
        const char* shown;
    } cases[] = {
        {0.03125, "0.0312"},  // exactly half way: to the even digit
        {0.03135, "0.0314"},  // not exactly half way in binary
        {1e20, "100000000000000000000.0000"},
        {-1e-10, "-0.0000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        Sample sample;
        sample.readings = {{"m.r", 255, c.value, ReadingStatus::ok()}};
        EXPECT_EQ(sample_summary(sample), std::string("[255:m.r=") + c.shown + "]") << c.shown;
    }
    Sample largest;
    largest.readings = {{"m.r", 0, std::numeric_limits<double>::max(), ReadingStatus::ok()}};
    auto text = sample_summary(largest);
    // The largest double has 309 digits before the point, and ".0000" adds 5: with the 8
    // characters around it the text is 322 long. Nothing may be cut, however long the number.
    EXPECT_EQ(text.size(), std::string("[0:m.r=]").size() + 309 + 5);
    EXPECT_TRUE(text.starts_with("[0:m.r=17976931348623157")) << text;
    EXPECT_TRUE(text.ends_with(".0000]")) << text;
}

}  // namespace
}  // namespace tarvane_embed::poll
