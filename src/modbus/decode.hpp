#pragma once

#include <cstdint>
#include <span>

#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::modbus {

// Turns the register words of one response (first word = lowest address) into a number.
// Fails only when there are fewer words than the data type needs.
Result<double> decode_value(std::span<const std::uint16_t> words, DataType type, ByteOrder order);

}  // namespace tarvane_embed::modbus
