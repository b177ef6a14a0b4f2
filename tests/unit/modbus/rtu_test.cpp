/*
 * Checks the Modbus RTU, bare PDU and MBAP codecs against fixed bytes, with no device or socket
 * behind them. Requests are compared byte for byte; an RTU reply goes through a header check that
 * gives its length and a decoder that yields registers, an exception or a bad frame. The results
 * are variants, so a test asserts which alternative is held before it reads it. The helper that
 * seals RTU replies uses the library's own crc16, so only the request frames with literal CRC
 * bytes pin that function independently.
 */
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
        // Ends in literal CRC bytes, low byte first: C5 CD in the first row is the value 0xCDC5.
        Bytes frame;
    } cases[] = {
        {0x01, 0x0000, 10, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        {0x11, 0x006B, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
    };
    for (const auto& c : cases) {
        // No function code is passed here, so the 0x03 in the second byte of the expected frames
        // also pins what the encoder uses by default.
        auto frame = encode_read_request(c.slave, c.address, c.count);
        EXPECT_EQ(Bytes(frame.begin(), frame.end()), c.frame);
        // A frame followed by its own CRC checks to zero.
        EXPECT_EQ(crc16(c.frame), 0);
    }
}

// Appends the CRC, low byte first.
Bytes sealed(Bytes body) {
    // Computed before the first push_back, so that it covers the body alone and not its own low
    // byte.
    auto crc = crc16(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

TEST(RtuFraming, ReplyLengthIsKnownFromTheHeader) {
    // A normal reply is three header bytes, two bytes for each register and two of CRC: 3 + 2 + 2
    // = 7 for one register, 9 for two. An exception is 5 bytes whatever the count, and its length
    // is known from the function byte. A wrong byte is refused as soon as it is there: slave 6
    // fails on a single byte, without waiting for more.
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
        // Tested before the length, because the refused rows carry length 0 too and would
        // otherwise be taken for replies that need more bytes.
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
    // Registers travel high byte first, so 41 48 becomes 0x4148.
    auto words = decode_reply(sealed({0x05, 0x03, 0x04, 0x41, 0x48, 0x00, 0x01}), 5, 2);
    ASSERT_TRUE(std::holds_alternative<Registers>(words));
    EXPECT_EQ(std::get<Registers>(words).words, (std::vector<std::uint16_t>{0x4148, 0x0001}));

    // Codes without a standard name, such as 0 and 0xFF, must still arrive as exceptions with the
    // code unchanged, not as bad frames.
    for (std::uint8_t code : {1, 2, 11, 0, 12, 0x42, 0xFF}) {
        auto exception = decode_reply(sealed({0x05, 0x83, code}), 5, 1);
        ASSERT_TRUE(std::holds_alternative<ExceptionReply>(exception)) << int(code);
        EXPECT_EQ(std::get<ExceptionReply>(exception).code, code);
    }

    auto broken = sealed({0x05, 0x03, 0x02, 0x00, 0x07});
    // Flips one bit in the CRC's high byte; header and length stay right, so the checksum is the
    // only thing that can fail.
    broken.back() ^= 0x01;
    auto bad_crc = decode_reply(broken, 5, 1);
    ASSERT_TRUE(std::holds_alternative<BadFrame>(bad_crc));
    EXPECT_EQ(std::get<BadFrame>(bad_crc).kind, FailureKind::crc);
    EXPECT_EQ(std::get<BadFrame>(bad_crc).what.substr(0, 9), "received ");

    // Four bytes where the header calls for seven: the kind must be framing, not crc, since there
    // is no whole frame to check.
    auto cut = decode_reply(Bytes{0x05, 0x03, 0x02, 0x00}, 5, 1);
    ASSERT_TRUE(std::holds_alternative<BadFrame>(cut));
    EXPECT_EQ(std::get<BadFrame>(cut).kind, FailureKind::framing);
    EXPECT_EQ(std::get<BadFrame>(cut).what, "reply of 4 bytes is not a whole frame");
}

TEST(RtuFraming, ExceptionCodesAreNamedWhereTheStandardNamesThem) {
    EXPECT_EQ(exception_text(2), "exception code 2 (illegal data address)");
    EXPECT_EQ(exception_text(11), "exception code 11 (gateway target device failed to respond)");
    // A code without a name is shown as its number alone, in decimal: 0x42 reads as 66.
    EXPECT_EQ(exception_text(9), "exception code 9");
    EXPECT_EQ(exception_text(0x42), "exception code 66");
}

TEST(RtuFraming, OnlyTheBroadcastAddressIsRefused) {
    EXPECT_TRUE(unsendable_slave_id(0));
    // 248 and above lie outside the range the standard gives to single slaves, yet they must stay
    // usable.
    for (int id : {1, 247, 248, 250, 255}) EXPECT_FALSE(unsendable_slave_id(static_cast<std::uint8_t>(id))) << id;
}

// The bit functions answer with packed bits, the first item in the lowest bit of the first byte;
// a PDU is checked against the request as an RTU frame is.
TEST(ModbusPdu, BitAndRegisterRepliesDecodeOrFailWithTheReason) {
    // A PDU has neither slave id nor CRC. Bits need count / 8 bytes, rounded up: 19 coils take 3,
    // 9 inputs take 2. 0xCD is 11001101, which read from its lowest bit gives 1, 0, 1, 1, 0, 0, 1,
    // 1. Bits past the count are dropped: 0xFE with a count of 1 gives a single 0.
    const struct {
        std::uint8_t function;
        std::uint16_t count;
        Bytes pdu;
        std::vector<std::uint16_t> words;  // empty: a failure
        const char* failure;
    } cases[] = {
        // The standard's example: coils 20-38 as CD 6B 05.
        {read_coils, 19, {0x01, 0x03, 0xCD, 0x6B, 0x05}, {1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1}, ""},
        {read_discrete_inputs, 9, {0x02, 0x02, 0x00, 0x01}, {0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
        {read_discrete_inputs, 1, {0x02, 0x01, 0xFE}, {0}, ""},
        {read_holding_registers, 2, {0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD}, {0x1234, 0xABCD}, ""},
        {read_coils, 9, {0x01, 0x01, 0xFF}, {}, "reply with 1 data bytes, expected 2"},
        {read_coils, 8, {0x01, 0x01, 0xFF, 0x00}, {}, "reply of 4 bytes is not a whole frame"},
        {read_coils, 8, {0x02, 0x01, 0xFF}, {}, "reply with function 0x02, expected 0x01"},
        {read_coils, 8, {0x81}, {}, "exception reply of 1 bytes"},
        {read_coils, 8, {}, {}, "empty reply"},
    };
    for (const auto& c : cases) {
        auto reply = decode_pdu(c.pdu, c.count, c.function);
        // The empty word list is what marks a failure row, so a row that succeeds must list at
        // least one word.
        if (c.words.empty()) {
            auto* bad = std::get_if<BadFrame>(&reply);
            ASSERT_NE(bad, nullptr) << c.failure;
            EXPECT_EQ(bad->what, c.failure);
            EXPECT_EQ(bad->kind, FailureKind::framing);
            continue;
        }
        auto* registers = std::get_if<Registers>(&reply);
        ASSERT_NE(registers, nullptr) << int(c.function) << " " << c.count;
        EXPECT_EQ(registers->words, c.words);
    }
    // An exception repeats the request's function with the top bit set: 0x02 becomes 0x82.
    auto exception = decode_pdu(Bytes{0x82, 0x02}, 4, read_discrete_inputs);
    ASSERT_TRUE(std::holds_alternative<ExceptionReply>(exception));
    EXPECT_EQ(std::get<ExceptionReply>(exception).code, 2);
}

// A coil read over a serial line: the byte count follows the bits, and the CRC covers the frame.
TEST(RtuFraming, CoilRepliesOverTheLine) {
    // Nine coils need two data bytes, so the frame is 3 + 2 + 2 = 7 bytes. The function must be
    // passed to both calls, as nine registers would need 18 data bytes.
    auto frame = sealed({0x05, 0x01, 0x02, 0x0F, 0x01});
    auto length = reply_length(frame, 0x05, 9, read_coils);
    ASSERT_TRUE(std::holds_alternative<FrameLength>(length));
    EXPECT_EQ(std::get<FrameLength>(length).bytes, frame.size());
    auto reply = decode_reply(frame, 0x05, 9, read_coils);
    ASSERT_TRUE(std::holds_alternative<Registers>(reply));
    EXPECT_EQ(std::get<Registers>(reply).words, (std::vector<std::uint16_t>{1, 1, 1, 1, 0, 0, 0, 0, 1}));
}

TEST(MbapFraming, RequestsCarryTheTransactionAndUnit) {
    // The length field counts what follows it: unit, function, address and count make 6, and the
    // whole request is 12 bytes. There is no CRC.
    auto request = encode_mbap_request(0x1234, 0x11, 0x006B, 3, read_holding_registers);
    EXPECT_EQ(Bytes(request.begin(), request.end()),
              (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    auto coils = encode_mbap_request(0xFFFF, 0, 19, 19, read_coils);
    EXPECT_EQ(Bytes(coils.begin(), coils.end()),
              (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x13, 0x00, 0x13}));
}

// The frame at the front of what a server sent: whole (its id, unit and length), not yet whole, or
// a header that no frame has, after which the stream cannot be followed.
TEST(MbapFraming, FramesAreCutFromTheStreamByTheirHeader) {
    // Length 5 covers the unit, the function, the byte count and two data bytes; with the 6 bytes
    // before it the frame is 11 bytes.
    const Bytes reply{0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x09, 0x03, 0x02, 0x12, 0x34};
    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        EXPECT_TRUE(std::holds_alternative<NeedMore>(mbap_frame(std::span(reply).first(cut)))) << cut;
    }
    Bytes two = reply;
    // The start of a next frame follows the first one. The reported size must stay 11, not 14, or
    // the caller would cut into that next frame.
    two.insert(two.end(), reply.begin(), reply.begin() + 3);
    for (const auto& bytes : {reply, two}) {
        auto verdict = mbap_frame(bytes);
        ASSERT_TRUE(std::holds_alternative<MbapFrame>(verdict));
        const auto frame = std::get<MbapFrame>(verdict);
        EXPECT_EQ(frame.transaction, 7);
        EXPECT_EQ(frame.unit, 9);
        EXPECT_EQ(frame.bytes, reply.size());
    }
    // Each row is a bare 7-byte header, so the refusal cannot depend on a body. In the first row
    // the length is fine and the protocol id alone is wrong; 255 is one more than the longest
    // length accepted below.
    const std::pair<Bytes, const char*> broken[] = {
        {{0x00, 0x07, 0x00, 0x07, 0x00, 0x05, 0x09}, "MBAP header with protocol id 7 and length 5"},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x09}, "MBAP header with protocol id 0 and length 2"},
        {{0x00, 0x07, 0x00, 0x00, 0x00, 0xFF, 0x09}, "MBAP header with protocol id 0 and length 255"},
    };
    for (const auto& [bytes, what] : broken) {
        auto verdict = mbap_frame(bytes);
        ASSERT_TRUE(std::holds_alternative<BadFrame>(verdict)) << what;
        EXPECT_EQ(std::get<BadFrame>(verdict).kind, FailureKind::stream_broken);
        EXPECT_EQ(std::get<BadFrame>(verdict).what, what);
    }
    // The longest frame a server may send is whole at 260 bytes.
    Bytes longest(260, 0);
    // 6 + 254 = 260. The other bytes stay zero, which gives a valid protocol id and shows that the
    // function code is not judged here.
    longest[5] = 254;
    EXPECT_TRUE(std::holds_alternative<MbapFrame>(mbap_frame(longest)));
}

}  // namespace
}  // namespace tarvane_embed::modbus
