/*
 * Pins down the arithmetic between Modbus registers, serial settings and the values derived from
 * them. The functions called here take plain inputs and return a result, so the tests share no
 * state and need no port. Most are tables whose rows sit on the edges: sign bits, word and byte
 * swaps, the point where the frame gap reaches its floor, and settings that fall back to a
 * default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "modbus/connection.hpp"
#include "modbus/decode.hpp"

namespace tarvane_embed::modbus {
namespace {

struct DecodeCase {
    std::vector<std::uint16_t> words;
    DataType type;
    ByteOrder order;
    double expected;
};

TEST(DecodeValue, Table) {
    // The four rows with 0x0001, 0x0002 tell the byte orders apart. big_endian joins the words as
    // they come, 0x00010002 = 65538; little_endian swaps the words, 0x00020001 = 131073;
    // mid_big_endian swaps the bytes inside each word, 0x01000200 = 16777728; mid_little_endian
    // does both, 0x02000100 = 33554688. The 8-bit types take the low byte of the register, so
    // 0x12FF gives 255 or -1.
    const DecodeCase cases[] = {
        {{0x12FF}, DataType::uint8, ByteOrder::big_endian, 255},
        {{0x0001}, DataType::bit, ByteOrder::big_endian, 1},
        {{0x0000}, DataType::bit, ByteOrder::little_endian, 0},
        {{0x12FF}, DataType::int8, ByteOrder::big_endian, -1},
        {{0x0080}, DataType::int8, ByteOrder::little_endian, -128},
        {{0xFFFF}, DataType::uint16, ByteOrder::big_endian, 65535},
        {{0xFFFF}, DataType::int16, ByteOrder::mid_little_endian, -1},
        {{0x8000}, DataType::int16, ByteOrder::big_endian, -32768},
        {{0x0001, 0x0002}, DataType::uint32, ByteOrder::big_endian, 65538},
        {{0x0001, 0x0002}, DataType::uint32, ByteOrder::little_endian, 131073},
        {{0x0001, 0x0002}, DataType::uint32, ByteOrder::mid_big_endian, 16777728},
        {{0x0001, 0x0002}, DataType::uint32, ByteOrder::mid_little_endian, 33554688},
        {{0xFFFF, 0xFFFF}, DataType::uint32, ByteOrder::big_endian, 4294967295.0},
        {{0xFFFF, 0xFFFE}, DataType::int32, ByteOrder::big_endian, -2},
        {{0x8000, 0x0000}, DataType::int32, ByteOrder::big_endian, -2147483648.0},
        {{0x4148, 0x0000}, DataType::float32, ByteOrder::big_endian, 12.5},
        {{0x0000, 0x4148}, DataType::float32, ByteOrder::little_endian, 12.5},
        {{0x4841, 0x0000}, DataType::float32, ByteOrder::mid_big_endian, 12.5},
        {{0x0000, 0x4841}, DataType::float32, ByteOrder::mid_little_endian, 12.5},
        {{0x4148, 0x0000}, DataType::float32, ByteOrder::little_endian, static_cast<double>(std::bit_cast<float>(0x00004148u))},
        {{0x3DCC, 0xCCCD}, DataType::float32, ByteOrder::big_endian, static_cast<double>(0.1f)},
        {{0x7F80, 0x0000}, DataType::float32, ByteOrder::big_endian, std::numeric_limits<double>::infinity()},
        {{0xFF80, 0x0000}, DataType::float32, ByteOrder::big_endian, -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        auto value = decode_value(c.words, c.type, c.order);
        ASSERT_TRUE(value);
        // Exact comparison works because a float widens to double without loss; that is why the
        // table expects 0.1f cast to double, as plain 0.1 would differ.
        EXPECT_EQ(*value, c.expected) << data_type_text(c.type) << " " << byte_order_text(c.order);
    }
}

// NaN needs its own test, since it compares unequal even to itself and would fail the table's
// EXPECT_EQ.
TEST(DecodeValue, NanPassesThrough) {
    auto value = decode_value(std::vector<std::uint16_t>{0x7FC0, 0x0000}, DataType::float32, ByteOrder::big_endian);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
}

TEST(DecodeValue, ShortResponseIsAnErrorNotACrash) {
    // One register is only half of a 32-bit value. The empty vector below covers the narrow types,
    // which still need one word.
    const std::vector<std::uint16_t> one{0x0001};
    for (auto type : {DataType::uint32, DataType::int32, DataType::float32}) {
        EXPECT_FALSE(decode_value(one, type, ByteOrder::big_endian));
    }
    EXPECT_FALSE(decode_value(std::vector<std::uint16_t>{}, DataType::uint8, ByteOrder::big_endian));
}

TEST(InterFrameGap, ThreeAndAHalfCharactersWithAFloor) {
    // The gap is 38500000 / baud in whole microseconds, that is 3.5 characters of 11 bits, and
    // never below 1750. At 9600 the quotient 4010.4 is cut to 4010; 22000 gives exactly 1750, and
    // faster rates stay there. Baud 0 counts as 1, which avoids a division by zero.
    const std::pair<std::uint32_t, long> cases[] = {
        {0, 38500000}, {1, 38500000}, {2, 19250000}, {9600, 4010}, {19200, 2005},
        {21999, 1750}, {22000, 1750}, {38400, 1750}, {115200, 1750}, {4294967295u, 1750},
    };
    for (auto [baud, us] : cases) EXPECT_EQ(inter_frame_gap(baud).count(), us) << baud;
}

TEST(LineSettings, DerivedFromTheSerialTable) {
    struct Case {
        std::uint8_t data_bits, stop_bits;
        const char* parity;
        LineSettings expected;
    };
    // Values out of range fall back one by one: data bits 9 or 0 become 8, stop bits 0 or 3 become
    // 1. Parity is matched in lower case only, so "Even" and "ODD" end up as 'N'.
    const Case cases[] = {
        {8, 1, "none", {9600, 'N', 8, 1}}, {7, 2, "even", {9600, 'E', 7, 2}}, {5, 1, "odd", {9600, 'O', 5, 1}},
        {6, 0, "Even", {9600, 'N', 6, 1}}, {9, 3, "ODD", {9600, 'N', 8, 1}},  {0, 2, "", {9600, 'N', 8, 2}},
    };
    for (const auto& c : cases) {
        config::SerialConfig serial;
        serial.baud_rate = 9600;
        serial.data_bits = c.data_bits;
        serial.stop_bits = c.stop_bits;
        serial.parity = c.parity;
        EXPECT_EQ(line_settings(serial), c.expected) << c.parity << int(c.data_bits);
    }
}

// Address 0 stays 0 instead of wrapping round to 65535. 40001 becomes 40000, so a leading 4 is
// treated as part of the number and not as a register-type prefix.
TEST(PduAddress, OneBasedNumbersBecomeZeroBased) {
    EXPECT_EQ(pdu_address(1), 0);
    EXPECT_EQ(pdu_address(0), 0);
    EXPECT_EQ(pdu_address(40001), 40000);
    EXPECT_EQ(pdu_address(65535), 65534);
}

}  // namespace
}  // namespace tarvane_embed::modbus
