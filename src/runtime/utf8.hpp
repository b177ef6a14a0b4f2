#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tarvane_embed {

// What a lead byte of 0x80 or above says of a well-formed sequence: its length (0 when none starts
// with it) and the range its second byte must fall in, which rules out overlong forms, surrogates
// and code points above U+10FFFF. Later bytes are 0x80-0xBF.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
    Utf8Lead lead;
    if (c >= 0xC2 && c <= 0xDF) {
        lead.length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        lead.length = 3;
        if (c == 0xE0) lead.low = 0xA0;
        if (c == 0xED) lead.high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        lead.length = 4;
        if (c == 0xF0) lead.low = 0x90;
        if (c == 0xF4) lead.high = 0x8F;
    }
    return lead;
}

// The length of the well-formed UTF-8 sequence that starts at `text[at]` (1 for ASCII), or 0 when
// the bytes there are ill-formed (overlong forms, surrogates, code points above U+10FFFF, a cut
// sequence).
constexpr std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    auto [length, low, high] = utf8_lead(c);
    if (length == 0 || at + length > text.size()) return 0;
    auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if (next < 0x80 || next > 0xBF) return 0;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at `text[at]`.
constexpr char32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length) {
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
    switch (length) {
        case 1: return byte(0);
        case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
constexpr bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// `text` with every ill-formed sequence replaced by U+FFFD (one replacement per maximal
// subpart, as Unicode recommends).
inline std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        auto [length, low, high] = utf8_lead(c);
        // How many bytes of a well-formed sequence are present: the maximal subpart.
        std::size_t good = length == 0 ? 0 : 1;
        while (good > 0 && good < length && i + good < text.size()) {
            auto next = static_cast<unsigned char>(text[i + good]);
            unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// The length of the white-space character (Unicode White_Space, UTF-8 encoded) that starts
// `text`, or 0. Works byte by byte, so ill-formed input is never mistaken for white space.
constexpr std::size_t leading_white_space(std::string_view text) {
    if (text.empty()) return 0;
    auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80) {
        unsigned d = b(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// `text` without Unicode white space at either end. Every white-space character is at most three
// bytes long.
constexpr std::string_view trim_white_space(std::string_view text) {
    while (auto n = leading_white_space(text)) text.remove_prefix(n);
    for (;;) {
        std::size_t n = 0;
        for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
            if (leading_white_space(text.substr(text.size() - length)) == length) {
                n = length;
                break;
            }
        }
        if (n == 0) return text;
        text.remove_suffix(n);
    }
}

constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `text` without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace tarvane_embed
