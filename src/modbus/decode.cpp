/*
 * Converts the register words of one reply into a double. The word count is checked against the
 * data type first; 32-bit types then go through assemble, which joins two words in the given
 * order, and the result is read as unsigned, signed or float bits. Narrower types use the first
 * word alone and ignore the byte order.
 */
#include "modbus/decode.hpp"

#include <bit>

#include <fmt/format.h>

namespace tarvane_embed::modbus {
namespace {

// With r0 = 0x1122 and r1 = 0x3344 the cases give, in order, 0x11223344, 0x33441122, 0x22114433
// and 0x44332211.
std::uint32_t assemble(std::uint16_t r0, std::uint16_t r1, ByteOrder order) {
    switch (order) {
        case ByteOrder::big_endian: return (std::uint32_t{r0} << 16) | r1;
        case ByteOrder::little_endian: return (std::uint32_t{r1} << 16) | r0;
        case ByteOrder::mid_big_endian: return std::byteswap((std::uint32_t{r1} << 16) | r0);
        case ByteOrder::mid_little_endian: return std::byteswap((std::uint32_t{r0} << 16) | r1);
    }
    return 0;
}

}  // namespace

Result<double> decode_value(std::span<const std::uint16_t> words, DataType type, ByteOrder order) {
    auto needed = static_cast<std::size_t>(register_count(type));
    if (words.size() < needed) {
        return err(fmt::format("response holds {} register(s); {} needs {}", words.size(), data_type_text(type),
                               needed));
    }
    std::uint16_t r0 = words[0];
    switch (type) {
        case DataType::uint8: return static_cast<double>(r0 & 0xFF);
        // The cast through int8_t brings back the sign: a low byte of 0xFF becomes -1, not 255.
        case DataType::int8: return static_cast<double>(static_cast<std::int8_t>(r0 & 0xFF));
        case DataType::uint16: return static_cast<double>(r0);
        case DataType::int16: return static_cast<double>(static_cast<std::int16_t>(r0));
        case DataType::uint32: return static_cast<double>(assemble(r0, words[1], order));
        case DataType::int32: return static_cast<double>(static_cast<std::int32_t>(assemble(r0, words[1], order)));
        case DataType::float32: return static_cast<double>(std::bit_cast<float>(assemble(r0, words[1], order)));
        case DataType::bit: return r0 != 0 ? 1.0 : 0.0;
    }
    return err("unknown data type");
}

}  // namespace tarvane_embed::modbus
