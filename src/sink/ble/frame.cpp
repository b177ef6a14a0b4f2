#include "sink/ble/frame.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tarvane_embed::sink::ble {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The code point that starts at `at` (the text is UTF-8 from the configuration reader).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead;
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return cp;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto length = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
        if (!is_white_space(decode_at(text, 0, length))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(text, start, text.size() - start))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace

std::string device_name(const Uuid& id, const std::optional<std::string>& configured) {
    if (configured) {
        std::string_view trimmed = trim_white_space(*configured);
        if (!trimmed.empty()) {
            if (trimmed.size() <= max_name_bytes) return std::string(trimmed);
            std::size_t cut = max_name_bytes;
            while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
            return std::string(trimmed.substr(0, cut));
        }
    }
    return "tv-" + id.to_string().substr(0, 8);
}

ShortId short_id(const Uuid& id) { return {id.bytes[15], id.bytes[14], id.bytes[13], id.bytes[12]}; }

std::string short_id_text(const ShortId& id) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]); }

float sample_sum(const Sample& sample) {
    float sum = -0.0f;
    for (const auto& reading : sample.readings) {
        if (reading.status.code() == ReadingStatusCode::ok && reading.value) sum += static_cast<float>(*reading.value);
    }
    return sum;
}

ManufacturerPayload manufacturer_payload(const ShortId& id, float sum) {
    ManufacturerPayload payload{};
    std::memcpy(payload.data(), id.data(), 4);
    auto bits = std::bit_cast<std::uint32_t>(sum);
    for (int i = 0; i < 4; ++i) payload[4 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return payload;
}

AdvertisementContent advertisement_content(std::string_view local_name, std::uint16_t company_id,
                                           const ManufacturerPayload& payload, std::uint64_t interval_ms) {
    AdvertisementContent content;
    content.local_name = std::string(local_name);
    content.company_id = company_id;
    content.payload = payload;
    content.min_interval_ms = saturated_interval_ms(interval_ms);
    content.max_interval_ms = content.min_interval_ms;
    return content;
}

}  // namespace tarvane_embed::sink::ble
