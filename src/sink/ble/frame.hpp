#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.hpp"

namespace tarvane_embed::sink::ble {

using ShortId = std::array<std::uint8_t, 4>;
using ManufacturerPayload = std::array<std::uint8_t, 8>;

inline constexpr std::size_t max_name_bytes = 29;

// The advertised local name: the configured name trimmed of Unicode white space and cut to 29
// bytes on a character boundary, or "tv-" and the first 8 hex digits of the device id.
std::string device_name(const Uuid& id, const std::optional<std::string>& configured);

// The last four bytes of the device id, last first.
ShortId short_id(const Uuid& id);
std::string short_id_text(const ShortId& id);

// Single-precision sum of the ok readings in order, starting from negative zero.
float sample_sum(const Sample& sample);

ManufacturerPayload manufacturer_payload(const ShortId& id, float sum);

// Milliseconds as the advertisement's uint32 interval properties carry them.
constexpr std::uint32_t saturated_interval_ms(std::uint64_t ms) {
    return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

// The org.bluez.LEAdvertisement1 properties of one advertisement.
struct AdvertisementContent {
    std::string type = "peripheral";
    std::string local_name;
    std::uint16_t company_id = 0xFFFF;
    ManufacturerPayload payload{};
    bool discoverable = true;
    std::uint32_t min_interval_ms = 0;
    std::uint32_t max_interval_ms = 0;
};

AdvertisementContent advertisement_content(std::string_view local_name, std::uint16_t company_id,
                                           const ManufacturerPayload& payload, std::uint64_t interval_ms);

}  // namespace tarvane_embed::sink::ble
