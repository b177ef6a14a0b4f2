#include "gps/nmea.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "runtime/utf8.hpp"

namespace tarvane_embed::gps {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two checksum characters as a hexadecimal number: two digits, or "+" and one digit. Anything
// else reads as 0, which a real sentence almost never matches.
std::uint8_t expected_checksum(std::string_view two) {
    if (two[0] == '+') return static_cast<std::uint8_t>(std::max(hex_digit(two[1]), 0));
    int high = hex_digit(two[0]), low = hex_digit(two[1]);
    if (high < 0 || low < 0) return 0;
    return static_cast<std::uint8_t>(high * 16 + low);
}

// An unsigned 8-bit decimal number: an optional "+", then digits only.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// A decimal floating-point number, the whole text: optional sign, digits with an optional
// fraction and exponent, or inf, infinity and nan in any letter case.
std::optional<double> parse_f64(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_fields(std::string_view sentence) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto comma = sentence.find(',');
        fields.push_back(sentence.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        sentence.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<double> parse_nmea_lat_lon(std::string_view value, std::string_view hemisphere) {
    if (value.empty() || hemisphere.empty()) return std::nullopt;
    auto dot = value.find('.');
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    // The split is by bytes: a multi-byte character across it leaves parts that do not parse.
    auto degrees = parse_f64(value.substr(0, dot - 2));
    auto minutes = parse_f64(value.substr(dot - 2));
    if (!degrees || !minutes) return std::nullopt;
    double result = *degrees + *minutes / 60.0;
    if (hemisphere == "S" || hemisphere == "W") result = -result;
    return result;
}

std::optional<GpsFix> parse_nmea(std::string_view line) {
    auto sentence = trim_white_space(line);
    if (!sentence.starts_with('$')) return std::nullopt;

    auto star = sentence.rfind('*');
    if (star != std::string_view::npos && sentence.size() - star - 1 == 2) {
        std::uint8_t computed = 0;
        for (char c : sentence.substr(1, star - 1)) computed ^= static_cast<std::uint8_t>(c);
        if (computed != expected_checksum(sentence.substr(star + 1))) return std::nullopt;
    }

    auto fields = split_fields(sentence);
    if (fields[0] != "$GPGGA" && fields[0] != "$GNGGA") return std::nullopt;
    if (fields.size() < 11) return std::nullopt;

    auto quality = parse_u8(fields[6]);
    if (!quality || *quality == 0) return std::nullopt;
    auto lat = parse_nmea_lat_lon(fields[2], fields[3]);
    auto lon = parse_nmea_lat_lon(fields[4], fields[5]);
    if (!lat || !lon) return std::nullopt;
    auto alt = parse_f64(fields[9]);
    if (!alt) return std::nullopt;
    return GpsFix{*lat, *lon, *alt, *quality};
}

}  // namespace tarvane_embed::gps
