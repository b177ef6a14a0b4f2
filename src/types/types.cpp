/*
 * Converts the enumerations and device identities to and from their text forms. Enumerators are
 * used as indexes into the name tables, and parsing searches the same tables, so both directions
 * agree.
 */
#include "types/types.hpp"

#include <array>

namespace tarvane_embed {
namespace {

// The order must follow DataType: "uint16" is at index 2 because the enumerator is 2. An
// enumerator inserted on one side only would shift the names after it.
constexpr std::array<std::string_view, 8> data_type_texts = {"uint8", "int8",  "uint16",  "int16",
                                                             "uint32", "int32", "float32", "bit"};
constexpr std::array<std::string_view, 4> byte_order_texts = {"big_endian", "little_endian", "mid_big_endian",
                                                              "mid_little_endian"};
constexpr std::array<std::string_view, 5> status_texts = {"ok", "modbus_exception", "timeout", "serial_error",
                                                          "decode_error"};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enumeration, so it cannot read past the
// table.
std::string_view data_type_text(DataType type) { return data_type_texts.at(static_cast<std::size_t>(type)); }

std::optional<DataType> parse_data_type(std::string_view text) {
    for (std::size_t i = 0; i < data_type_texts.size(); ++i) {
        if (data_type_texts[i] == text) return static_cast<DataType>(i);
    }
    return std::nullopt;
}

std::string_view byte_order_text(ByteOrder order) { return byte_order_texts.at(static_cast<std::size_t>(order)); }

std::optional<ByteOrder> parse_byte_order(std::string_view text) {
    for (std::size_t i = 0; i < byte_order_texts.size(); ++i) {
        if (byte_order_texts[i] == text) return static_cast<ByteOrder>(i);
    }
    return std::nullopt;
}

std::string_view status_text(ReadingStatusCode code) { return status_texts.at(static_cast<std::size_t>(code)); }

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // At most one wrapper is removed, the prefix or the braces; what remains must be 36 or 32
    // characters long.
    if (text.size() > urn.size() && text.substr(0, urn.size()) == urn) {
        text.remove_prefix(urn.size());
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    Uuid uuid;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In the 36-character form these four places must hold hyphens, which leaves 32 digits. A
        // hyphen anywhere else fails as a non-digit.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int digit = hex_digit(text[i]);
        if (digit < 0) return std::nullopt;
        // The first digit of a pair fills the high half and the second the low: "1" then "2" gives
        // 0x10, then 0x12. nibble counts digits, not characters, so hyphens do not shift the
        // bytes.
        uuid.bytes[nibble / 2] = static_cast<std::uint8_t>(uuid.bytes[nibble / 2] | (digit << (nibble % 2 ? 0 : 4)));
        ++nibble;
    }
    return uuid;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at characters 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace tarvane_embed
