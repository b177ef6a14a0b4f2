/*
 * Checks what a device shows over Bluetooth Low Energy: its name, the short advertisement payload
 * and the full telemetry value. The advertisement path runs from the device id to a short id, from
 * the sample to a single-precision sum, and packs both into eight bytes. Expected results are
 * written as literal bytes, because a receiver has to parse exactly this layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sink/ble/frame.hpp"
#include "sink/ble/gatt.hpp"

namespace tarvane_embed::sink::ble {
namespace {

// Both ends of this id are used below: its first eight hex digits form the derived name, its last
// four bytes the short id.
const Uuid device = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

TEST(DeviceName, ConfiguredTrimmedCutOrDerived) {
    struct Case {
        std::optional<std::string> configured;
        std::string expected;
    };
    // The limit is 29 bytes, not characters. Trimming covers Unicode spaces too, and a name that
    // is blank afterwards counts as not configured. With 27 letters and a two-byte character the
    // name is exactly 29 bytes, so only the "b" is dropped.
    const Case cases[] = {
        {std::nullopt, "tv-12345678"},
        {"", "tv-12345678"},
        {"    ", "tv-12345678"},
        {"\t\n\u00a0\u3000", "tv-12345678"},
        {"  greenhouse north\t", "greenhouse north"},
        {"\u2003name\u2029", "name"},
        {std::string(29, 'a'), std::string(29, 'a')},
        {std::string(30, 'a'), std::string(29, 'a')},
        // A three-byte character at bytes 29-31 is dropped whole.
        {std::string(28, 'a') + "\u20ac", std::string(28, 'a')},
        {std::string(27, 'a') + "\u00e9" + "b", std::string(27, 'a') + "\u00e9"},
        {"caf\u00e9", "caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_name(device, c.configured), c.expected) << c.configured.value_or("<none>");
    EXPECT_EQ(device_name(*Uuid::parse("ABCDEF01-0000-4000-8000-000000000000"), std::nullopt), "tv-abcdef01");
}

TEST(ShortId, LastFourBytesReversed) {
    auto id = short_id(device);
    EXPECT_EQ(id, (ShortId{0xEF, 0xCD, 0xAB, 0x89}));
    EXPECT_EQ(short_id_text(id), "efcdab89");
}

SensorReading ok(double v, std::uint8_t idx = 0) { return {"s.r", idx, v, ReadingStatus::ok()}; }

TEST(SampleSum, SinglePrecisionOverOkReadingsFromNegativeZero) {
    Sample none;
    // The sign bit is checked separately because -0.0 == 0.0 holds, so the comparison below cannot
    // tell the two apart.
    EXPECT_TRUE(std::signbit(sample_sum(none)));
    EXPECT_EQ(sample_sum(none), 0.0f);

    Sample failed;
    failed.readings = {{"a.b", 0, std::nullopt, ReadingStatus::timeout()},
                       {"a.c", 1, std::nullopt, ReadingStatus::serial_error("x")}};
    EXPECT_TRUE(std::signbit(sample_sum(failed)));

    Sample mixed;
    // The middle reading has a value but a failed status and is left out: 1.5 + 2.25 = 3.75.
    mixed.readings = {ok(1.5), {"a.b", 1, 100.0, ReadingStatus::decode_error("x")}, ok(2.25)};
    EXPECT_EQ(sample_sum(mixed), 3.75f);

    // Each value is rounded to single precision before it is added.
    Sample rounding;
    // 16777216 is 2^24, where neighbouring floats above are 2 apart. Adding 1 lands half way and
    // rounds back to even, so both ones vanish; a sum kept in double would give 16777218.
    rounding.readings = {ok(16777216.0), ok(1.0), ok(1.0)};
    EXPECT_EQ(sample_sum(rounding), 16777216.0f);

    Sample infinite;
    infinite.readings = {ok(1.0), ok(std::numeric_limits<double>::infinity())};
    EXPECT_TRUE(std::isinf(sample_sum(infinite)));
}

TEST(ManufacturerPayload, ShortIdThenSumLittleEndian) {
    // 3.75f is 0x40700000, sent low byte first as 00 00 70 40. Negative zero has only the top bit
    // set, so its last byte is 0x80.
    EXPECT_EQ(manufacturer_payload(short_id(device), 3.75f),
              (ManufacturerPayload{0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0x70, 0x40}));
    EXPECT_EQ(manufacturer_payload(short_id(device), -0.0f),
              (ManufacturerPayload{0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0x00, 0x80}));
}

TEST(AdvertisementContent, IntervalSaturatesAndNothingElseIsSet) {
    // Five billion does not fit in 32 bits and must stop at the maximum; plain truncation would
    // give 705032704.
    auto content = advertisement_content("n", 0xFFFF, {}, 5000000000ull);
    EXPECT_EQ(content.min_interval_ms, 4294967295u);
    EXPECT_EQ(content.max_interval_ms, 4294967295u);
    EXPECT_EQ(content.type, "peripheral");
    EXPECT_TRUE(content.discoverable);
    EXPECT_EQ(advertisement_content("n", 1, {}, 100).min_interval_ms, 100u);
}

TEST(EncodeTelemetry, Layout) {
    Sample empty;
    empty.seq = 0x01020304;
    EXPECT_EQ(encode_telemetry(empty), (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01, 0x00}));

    Sample sample;
    sample.seq = 7;
    sample.readings = {{"a.b", 0, 12.5, ReadingStatus::ok()},
                       {"a.c", 1, std::nullopt, ReadingStatus::timeout()},
                       {"a.d", 2, std::nullopt, ReadingStatus::modbus_exception("modbus exception response")},
                       {"a.e", 3, 0.1, ReadingStatus::ok()}};
    // Five header bytes, the sequence number low byte first and then the entry count, are followed
    // by six bytes per reading: index, status code and a little-endian float. A reading without a
    // value keeps its place with four zero bytes, so entries stay the same size.
    EXPECT_EQ(encode_telemetry(sample), (std::vector<std::uint8_t>{
                                            7, 0, 0, 0, 4,                           //
                                            0, 0, 0x00, 0x00, 0x48, 0x41,            // 12.5f
                                            1, 2, 0x00, 0x00, 0x00, 0x00,            // timeout
                                            2, 1, 0x00, 0x00, 0x00, 0x00,            // exception
                                            3, 0, 0xCD, 0xCC, 0xCC, 0x3D}));         // 0.1 rounded to binary32
}

TEST(EncodeTelemetry, AtMost255Entries) {
    Sample sample;
    // One reading more than the one-byte count can express.
    for (int i = 0; i < 256; ++i) sample.readings.push_back(ok(i, static_cast<std::uint8_t>(i)));
    auto value = encode_telemetry(sample);
    // 5 + 6 * 255 = 1535, so the last reading is left out whole.
    ASSERT_EQ(value.size(), 1535u);
    EXPECT_EQ(value[4], 255);
    // The last entry starts at offset 1529 and holds index 254, which shows that the surplus is
    // cut from the end.
    EXPECT_EQ(value[5 + 6 * 254], 254);
}

}  // namespace
}  // namespace tarvane_embed::sink::ble
