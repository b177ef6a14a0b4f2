#include "modbus/rtu.hpp"

#include <fmt/format.h>

namespace tarvane_embed::modbus {
namespace {

constexpr std::uint8_t exception_flag = 0x80;
// Address, function and exception code, CRC.
constexpr std::size_t exception_size = 5;

// The CRC's effect of each byte value, worked out bit by bit once at compile time: every request
// and reply of every register goes through crc16, on the poll thread.
constexpr std::array<std::uint16_t, 256> crc_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        auto crc = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        table[value] = crc;
    }
    return table;
}();

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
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
    auto crc = crc16(std::span(frame).first(6));
    frame[6] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[7] = static_cast<std::uint8_t>(crc >> 8);
    return frame;
}

std::optional<std::string> unsendable_slave_id(std::uint8_t slave) {
    if (slave == 0) return "slave id 0 is the broadcast address, which no slave answers";
    return std::nullopt;
}

LengthVerdict reply_length(std::span<const std::uint8_t> received, std::uint8_t slave, std::uint16_t count,
                           std::uint8_t expected) {
    if (received.empty()) return NeedMore{};
    if (received[0] != slave) return BadFrame{FailureKind::other_slave, fmt::format("reply from slave {}, expected slave {}", received[0], slave)};
    if (received.size() < 2) return NeedMore{};
    std::uint8_t function = received[1];
    if (function == (expected | exception_flag)) return FrameLength{exception_size};
    if (function != expected) {
        return BadFrame{FailureKind::framing, fmt::format("reply with function 0x{:02x}, expected 0x{:02x}", function, expected)};
    }
    if (received.size() < 3) return NeedMore{};
    std::size_t byte_count = received[2];
    if (byte_count != 2u * count) {
        return BadFrame{FailureKind::framing, fmt::format("reply with {} data bytes, expected {}", byte_count, 2u * count)};
    }
    return FrameLength{3 + byte_count + 2};
}

Reply decode_reply(std::span<const std::uint8_t> frame, std::uint8_t slave, std::uint16_t count,
                   std::uint8_t function) {
    auto length = reply_length(frame, slave, count, function);
    if (auto* bad = std::get_if<BadFrame>(&length)) return *bad;
    auto* known = std::get_if<FrameLength>(&length);
    if (known == nullptr || frame.size() != known->bytes) {
        return BadFrame{FailureKind::framing, fmt::format("reply of {} bytes is not a whole frame", frame.size())};
    }
    auto body = frame.first(frame.size() - 2);
    std::uint16_t sent = static_cast<std::uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (auto computed = crc16(body); computed != sent) {
        return BadFrame{FailureKind::crc, fmt::format("received 0x{:04x}, computed 0x{:04x}", sent, computed)};
    }
    if (frame[1] & exception_flag) return ExceptionReply{frame[2]};
    Registers registers;
    registers.words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        registers.words.push_back(static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
    }
    return registers;
}

std::string exception_text(std::uint8_t code) {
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
