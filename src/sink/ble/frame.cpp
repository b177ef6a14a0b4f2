/*
 * Turns device settings and samples into the contents of an advertisement: a local name, a
 * four-byte id and an eight-byte manufacturer payload. The functions keep no state, and the
 * payload is the short id followed by the sample sum, so both must be computed before the content
 * is assembled.
 */
#include "sink/ble/frame.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace tarvane_embed::sink::ble {

std::string device_name(const Uuid& id, const std::optional<std::string>& configured) {
    if (configured) {
        std::string_view trimmed = trim_white_space(*configured);
        if (!trimmed.empty()) {
            if (trimmed.size() <= max_name_bytes) return std::string(trimmed);
            // Longer than the limit, so index 29 exists. With 28 ASCII bytes and then a two-byte
            // character, byte 29 is a continuation byte and the cut steps back to 28, dropping the
            // whole character.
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
    // Adding to negative zero leaves any first value unchanged, even -0.0; with no ok reading the
    // sum stays -0.0.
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
    // Low byte first on any host: 1.5 is 0x3FC00000 and goes out as 00 00 C0 3F.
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
