#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "modbus/failure.hpp"

namespace tarvane_embed::modbus {

// Modbus over serial line framing for the requests the agent makes: Read Holding Registers and
// Read Input Registers (the same frame shapes, another function code).

inline constexpr std::uint8_t read_holding_registers = 0x03;
inline constexpr std::uint8_t read_input_registers = 0x04;
// The most registers one request may ask for.
inline constexpr std::uint16_t max_read_count = 125;
inline constexpr std::size_t request_size = 8;
// Address, function, byte count, at most 2 x 125 data bytes, CRC.
inline constexpr std::size_t max_reply_size = 3 + 250 + 2;

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial value 0xFFFF). On the wire the low byte
// goes first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// The eight bytes of a read request, CRC included.
std::array<std::uint8_t, request_size> encode_read_request(std::uint8_t slave, std::uint16_t address,
                                                           std::uint16_t count,
                                                           std::uint8_t function = read_holding_registers);

// Why a read cannot be addressed to `slave`, if it cannot. 0 is the broadcast address, which no
// slave answers; 248-255 are reserved by the standard but sent as configured, since some devices
// use them.
std::optional<std::string> unsendable_slave_id(std::uint8_t slave);

// How many bytes the whole reply to a request for `count` registers has, judged from the bytes
// received so far: nothing yet when fewer than the header are in; the full length once the header
// tells it; or an error text when the header already shows that this is not our reply.
struct NeedMore {};
struct FrameLength {
    std::size_t bytes;
};
struct BadFrame {
    FailureKind kind;
    std::string what;
};
using LengthVerdict = std::variant<NeedMore, FrameLength, BadFrame>;
LengthVerdict reply_length(std::span<const std::uint8_t> received, std::uint8_t slave, std::uint16_t count,
                           std::uint8_t function = read_holding_registers);

// A whole reply, checked.
struct Registers {
    std::vector<std::uint16_t> words;
};
struct ExceptionReply {
    std::uint8_t code;
};
using Reply = std::variant<Registers, ExceptionReply, BadFrame>;
Reply decode_reply(std::span<const std::uint8_t> frame, std::uint8_t slave, std::uint16_t count,
                   std::uint8_t function = read_holding_registers);

// "exception code 2 (illegal data address)", or only the number for codes without a name.
std::string exception_text(std::uint8_t code);

}  // namespace tarvane_embed::modbus
