#include <gtest/gtest.h>

#include <vector>

#include "modbus/rtu.hpp"

namespace tarvane_embed::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtuFraming, RequestsMatchPublishedFrames) {
    const struct {
        std::uint8_t slave;
        std::uint16_t address;
        std::uint16_t count;
        Bytes frame;
    } cases[] = {
        {0x01, 0x0000, 10, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        {0x11, 0x006B, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
    };
    for (const auto& c : cases) {
        auto frame = encode_read_request(c.slave, c.address, c.count);
        EXPECT_EQ(Bytes(frame.begin(), frame.end()), c.frame);
        // A frame followed by its own CRC checks to zero.
        EXPECT_EQ(crc16(c.frame), 0);
    }
}

// Appends the CRC, low byte first.
Bytes sealed(Bytes body) {
    auto crc = crc16(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

TEST(RtuFraming, ReplyLengthIsKnownFromTheHeader) {
    const struct {
        Bytes received;
        std::uint16_t count;
        std::size_t length;  // 0: more bytes needed
        const char* bad;     // non-null: not our reply
    } cases[] = {
        {{}, 1, 0, nullptr},
        {{0x05}, 1, 0, nullptr},
        {{0x05, 0x03}, 1, 0, nullptr},
        {{0x05, 0x03, 0x02}, 1, 7, nullptr},
        {{0x05, 0x03, 0x04}, 2, 9, nullptr},
        {{0x05, 0x83}, 2, 5, nullptr},
        {{0x06}, 1, 0, "reply from slave 6, expected slave 5"},
        {{0x05, 0x04}, 1, 0, "reply with function 0x04, expected 0x03"},
        {{0x05, 0x84}, 1, 0, "reply with function 0x84, expected 0x03"},
        {{0x05, 0x03, 0x04}, 1, 0, "reply with 4 data bytes, expected 2"},
        {{0x05, 0x03, 0xFF}, 1, 0, "reply with 255 data bytes, expected 2"},
    };
    for (const auto& c : cases) {
        auto verdict = reply_length(c.received, 5, c.count);
        if (c.bad != nullptr) {
            ASSERT_TRUE(std::holds_alternative<BadFrame>(verdict)) << c.bad;
            EXPECT_EQ(std::get<BadFrame>(verdict).what, c.bad);
        } else if (c.length == 0) {
            EXPECT_TRUE(std::holds_alternative<NeedMore>(verdict)) << c.received.size();
        } else {
            ASSERT_TRUE(std::holds_alternative<FrameLength>(verdict));
            EXPECT_EQ(std::get<FrameLength>(verdict).bytes, c.length);
        }
    }
}

TEST(RtuFraming, RepliesDecodeOrFailWithTheReason) {
    auto words = decode_reply(sealed({0x05, 0x03, 0x04, 0x41, 0x48, 0x00, 0x01}), 5, 2);
    ASSERT_TRUE(std::holds_alternative<Registers>(words));
    EXPECT_EQ(std::get<Registers>(words).words, (std::vector<std::uint16_t>{0x4148, 0x0001}));

    for (std::uint8_t code : {1, 2, 11, 0, 12, 0x42, 0xFF}) {
        auto exception = decode_reply(sealed({0x05, 0x83, code}), 5, 1);
        ASSERT_TRUE(std::holds_alternative<ExceptionReply>(exception)) << int(code);
        EXPECT_EQ(std::get<ExceptionReply>(exception).code, code);
    }

    auto broken = sealed({0x05, 0x03, 0x02, 0x00, 0x07});
    broken.back() ^= 0x01;
    auto bad_crc = decode_reply(broken, 5, 1);
    ASSERT_TRUE(std::holds_alternative<BadFrame>(bad_crc));
    EXPECT_EQ(std::get<BadFrame>(bad_crc).kind, FailureKind::crc);
    EXPECT_EQ(std::get<BadFrame>(bad_crc).what.substr(0, 9), "received ");

    auto cut = decode_reply(Bytes{0x05, 0x03, 0x02, 0x00}, 5, 1);
    ASSERT_TRUE(std::holds_alternative<BadFrame>(cut));
    EXPECT_EQ(std::get<BadFrame>(cut).kind, FailureKind::framing);
    EXPECT_EQ(std::get<BadFrame>(cut).what, "reply of 4 bytes is not a whole frame");
}

TEST(RtuFraming, ExceptionCodesAreNamedWhereTheStandardNamesThem) {
    EXPECT_EQ(exception_text(2), "exception code 2 (illegal data address)");
    EXPECT_EQ(exception_text(11), "exception code 11 (gateway target device failed to respond)");
    EXPECT_EQ(exception_text(9), "exception code 9");
    EXPECT_EQ(exception_text(0x42), "exception code 66");
}

TEST(RtuFraming, OnlyTheBroadcastAddressIsRefused) {
    EXPECT_TRUE(unsendable_slave_id(0));
    for (int id : {1, 247, 248, 250, 255}) EXPECT_FALSE(unsendable_slave_id(static_cast<std::uint8_t>(id))) << id;
}

}  // namespace
}  // namespace tarvane_embed::modbus
