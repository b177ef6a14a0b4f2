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

// Modbus framing for the requests the agent makes: Read Coils, Read Discrete Inputs, Read Holding
// Registers and Read Input Registers (the same request shape, another function code; the bit
// functions answer with packed bits). Over a serial line or its tunnel a frame carries the
// slave's address and a CRC; over Modbus TCP the PDU travels behind an MBAP header.

inline constexpr std::uint8_t read_coils = 0x01;
inline constexpr std::uint8_t read_discrete_inputs = 0x02;
inline constexpr std::uint8_t read_holding_registers = 0x03;
inline constexpr std::uint8_t read_input_registers = 0x04;

constexpr bool is_bit_function(std::uint8_t function) {
    return function == read_coils || function == read_discrete_inputs;
}
// The data bytes of a normal reply to a read of `count` items.
constexpr std::size_t reply_data_bytes(std::uint8_t function, std::uint16_t count) {
    return is_bit_function(function) ? (count + 7u) / 8u : 2u * count;
}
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

// A whole PDU (function code onwards) of a reply, checked against the request: the items it
// carries (for the bit functions, one word of 0 or 1 per bit), an exception, or what is wrong.
Reply decode_pdu(std::span<const std::uint8_t> pdu, std::uint16_t count, std::uint8_t function);

// MBAP: transaction id, protocol id 0, the length of what follows, the unit id.
inline constexpr std::size_t mbap_header_size = 7;
// The longest frame: the header's six bytes before the unit id, and at most 254 after it.
inline constexpr std::size_t max_mbap_frame = 6 + 254;
inline constexpr std::size_t mbap_request_size = mbap_header_size + 5;

std::array<std::uint8_t, mbap_request_size> encode_mbap_request(std::uint16_t transaction, std::uint8_t unit,
                                                                std::uint16_t address, std::uint16_t count,
                                                                std::uint8_t function);

// The frame at the front of a byte stream from a Modbus TCP server: more bytes needed, a whole
// frame (its length), or a header no frame can have (the stream cannot be followed any further).
struct MbapFrame {
    std::uint16_t transaction;
    std::uint8_t unit;
    std::size_t bytes;  // the whole frame, header included
};
using MbapVerdict = std::variant<NeedMore, MbapFrame, BadFrame>;
MbapVerdict mbap_frame(std::span<const std::uint8_t> received);

// "exception code 2 (illegal data address)", or only the number for codes without a name.
std::string exception_text(std::uint8_t code);

}  // namespace tarvane_embed::modbus
