/*
 * Builds Modbus read requests and checks the replies, for RTU frames with a slave address and CRC
 * and for TCP frames behind an MBAP header. While bytes arrive, reply_length and mbap_frame tell
 * from the header how long the frame is or that it cannot be used. A whole RTU frame then goes
 * through decode_reply, which checks length and CRC and hands the inner PDU to decode_pdu; the PDU
 * of a TCP frame fits decode_pdu directly. The functions keep no state, so what was asked (count,
 * function and, for RTU, slave) must be passed in again to judge the answer.
 */
#include "modbus/rtu.hpp"

#include <fmt/format.h>

namespace tarvane_embed::modbus {
namespace {

// Set on the function code of a refusal: a refused 0x03 comes back as 0x83.
constexpr std::uint8_t exception_flag = 0x80;
// Address, function and exception code, CRC.
constexpr std::size_t exception_size = 5;

// The CRC's effect of each byte value, worked out bit by bit once at compile time: every request
// and reply of every register goes through crc16, on the poll thread.
constexpr std::array<std::uint16_t, 256> crc_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        auto crc = static_cast<std::uint16_t>(value);
        // The reflected form shifts right and tests the lowest bit. Value 1 becomes 0xA001 after
        // the first step and 0xC0C1 after the eighth.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        table[value] = crc;
    }
    return table;
}();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    // One lookup stands for eight single-bit steps over the low byte. Empty input returns the
    // initial 0xFFFF.
    for (auto byte : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ byte) & 0xFF]);
    return crc;
}

std::array<std::uint8_t, request_size> encode_read_request(std::uint8_t slave, std::uint16_t address,
                                                           std::uint16_t count, std::uint8_t function) {
    std::array<std::uint8_t, request_size> frame{slave,
                                                 function,
                                                 static_cast<std::uint8_t>(address >> 8),
                                                 static_cast<std::uint8_t>(address & 0xFF),
                                                 static_cast<std::uint8_t>(count >> 8),
                                                 static_cast<std::uint8_t>(count & 0xFF),
                                                 0,
                                                 0};
    // The CRC covers the six bytes before it and goes out low byte first, unlike address and
    // count. Slave 1, function 3, address 0, count 10 gives 01 03 00 00 00 0A C5 CD.
    auto crc = crc16(std::span(frame).first(6));
    frame[6] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[7] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

std::optional<std::string> unsendable_slave_id(std::uint8_t slave) {
    if (slave == 0) return "slave id 0 is the broadcast address, which no slave answers";
    return std::nullopt;
}

// Each byte is judged as soon as it is in, so a wrong slave is known from the first byte and a
// wrong function from the second. The CRC is not looked at here.
LengthVerdict reply_length(std::span<const std::uint8_t> received, std::uint8_t slave, std::uint16_t count,
                           std::uint8_t expected) {
    if (received.empty()) return NeedMore{};
    if (received[0] != slave) return BadFrame{FailureKind::other_slave, fmt::format("reply from slave {}, expected slave {}", received[0], slave)};
    if (received.size() < 2) return NeedMore{};
    std::uint8_t function = received[1];
    // Tested before the mismatch below, which would otherwise report a refusal as a framing error.
    if (function == (expected | exception_flag)) return FrameLength{exception_size};
    if (function != expected) {
        return BadFrame{FailureKind::framing, fmt::format("reply with function 0x{:02x}, expected 0x{:02x}", function, expected)};
    }
    if (received.size() < 3) return NeedMore{};
    std::size_t byte_count = received[2];
    if (byte_count != reply_data_bytes(expected, count)) {
        return BadFrame{FailureKind::framing,
                        fmt::format("reply with {} data bytes, expected {}", byte_count, reply_data_bytes(expected, count))};
    }
    // Ten holding registers make 3 + 20 + 2 = 25 bytes; ten coils pack into two data bytes and
    // make 7.
    return FrameLength{3 + byte_count + 2};
}

Reply decode_pdu(std::span<const std::uint8_t> pdu, std::uint16_t count, std::uint8_t function) {
    if (pdu.empty()) return BadFrame{FailureKind::framing, "empty reply"};
    if (pdu[0] == (function | exception_flag)) {
        if (pdu.size() != 2) return BadFrame{FailureKind::framing, fmt::format("exception reply of {} bytes", pdu.size())};
        return ExceptionReply{pdu[1]};
    }
    if (pdu[0] != function) {
        return BadFrame{FailureKind::framing, fmt::format("reply with function 0x{:02x}, expected 0x{:02x}", pdu[0], function)};
    }
    const std::size_t expected = reply_data_bytes(function, count);
    // The size test comes first because a PDU of one byte has no byte count to read.
    if (pdu.size() < 2 || pdu[1] != expected) {
        return BadFrame{FailureKind::framing, fmt::format("reply with {} data bytes, expected {}",
                                                          pdu.size() < 2 ? 0 : pdu[1], expected)};
    }
    // With the size exact, the indexes in the loop below stay inside the PDU.
    if (pdu.size() != 2 + expected) {
        return BadFrame{FailureKind::framing, fmt::format("reply of {} bytes is not a whole frame", pdu.size())};
    }
    Registers registers;
    registers.words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (is_bit_function(function)) {
            // Bits are packed lowest first: item 9 is bit 1 of pdu[3]. Padding bits after the last
            // item are not read.
            registers.words.push_back(static_cast<std::uint16_t>((pdu[2 + i / 8] >> (i % 8)) & 1));
        } else {
            // Registers travel high byte first: item 1 is pdu[4] and pdu[5].
            registers.words.push_back(static_cast<std::uint16_t>(pdu[2 + 2 * i] << 8 | pdu[3 + 2 * i]));
        }
    }
    return registers;
}

std::array<std::uint8_t, mbap_request_size> encode_mbap_request(std::uint16_t transaction, std::uint8_t unit,
                                                                std::uint16_t address, std::uint16_t count,
                                                                std::uint8_t function) {
    // The length field is 6: unit, function, and two bytes each for address and count. There is no
    // CRC in this framing.
    return {static_cast<std::uint8_t>(transaction >> 8),
            static_cast<std::uint8_t>(transaction & 0xFF),
            0,
            0,
            0,
            6,
            unit,
            function,
            static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address & 0xFF),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count & 0xFF)};
}

// Only looks at the front of the stream; taking the bytes off, and matching transaction and unit
// to the request, is left to the caller.
MbapVerdict mbap_frame(std::span<const std::uint8_t> received) {
    if (received.size() < mbap_header_size) return NeedMore{};
    const auto protocol = static_cast<std::uint16_t>(received[2] << 8 | received[3]);
    const auto length = static_cast<std::size_t>(received[4] << 8 | received[5]);
    // The unit id, a function code and at least one byte more: no reply is shorter.
    if (protocol != 0 || length < 3 || length > max_mbap_frame - 6) {
        return BadFrame{FailureKind::stream_broken,
                        fmt::format("MBAP header with protocol id {} and length {}", protocol, length)};
    }
    if (received.size() < 6 + length) return NeedMore{};
    // The length field counts from the unit id, after the first six bytes. A reply with ten
    // registers has length 23 (unit, function, byte count, 20 data bytes), so the frame is 29
    // bytes.
    return MbapFrame{static_cast<std::uint16_t>(received[0] << 8 | received[1]), received[6], 6 + length};
}

// Header checks run before the CRC, so a damaged address byte is reported as other_slave and a
// damaged byte count as framing, not as crc.
Reply decode_reply(std::span<const std::uint8_t> frame, std::uint8_t slave, std::uint16_t count,
                   std::uint8_t function) {
    auto length = reply_length(frame, slave, count, function);
    if (auto* bad = std::get_if<BadFrame>(&length)) return *bad;
    auto* known = std::get_if<FrameLength>(&length);
    if (known == nullptr || frame.size() != known->bytes) {
        return BadFrame{FailureKind::framing, fmt::format("reply of {} bytes is not a whole frame", frame.size())};
    }
    // A length accepted above is at least 5, so taking off the two CRC bytes cannot underflow.
    auto body = frame.first(frame.size() - 2);
    std::uint16_t sent = static_cast<std::uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (auto computed = crc16(body); computed != sent) {
        return BadFrame{FailureKind::crc, fmt::format("received 0x{:04x}, computed 0x{:04x}", sent, computed)};
    }
    // Dropping the slave address leaves the PDU, the same layout a TCP frame carries after its
    // unit id.
    return decode_pdu(body.subspan(1), count, function);
}

std::string exception_text(std::uint8_t code) {
    // The index is the exception code, so the nullptr entries at 0 and 9 must stay to keep later
    // names in place. Those codes, and codes above 11, are printed as a number only.
    static constexpr const char* names[] = {nullptr,
                                            "illegal function",
                                            "illegal data address",
                                            "illegal data value",
                                            "server device failure",
                                            "acknowledge",
                                            "server device busy",
                                            "negative acknowledge",
                                            "memory parity error",
                                            nullptr,
                                            "gateway path unavailable",
                                            "gateway target device failed to respond"};
    if (code < std::size(names) && names[code] != nullptr) return fmt::format("exception code {} ({})", code, names[code]);
    return fmt::format("exception code {}", code);
}

}  // namespace tarvane_embed::modbus
