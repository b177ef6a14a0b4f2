#pragma once

#include <optional>
#include <string_view>

#include "types/types.hpp"

namespace tarvane_embed::gps {

// The fix of one GGA sentence from a GP or GN talker, or nothing: any other sentence, a bad
// checksum, a report without a fix (quality 0) or a field that does not parse. `line` may carry
// its line ending and surrounding white space.
std::optional<GpsFix> parse_nmea(std::string_view line);

// Decimal degrees of an NMEA coordinate (ddmm.mmmm or dddmm.mmmm) and its hemisphere; S and W
// give negative values.
std::optional<double> parse_nmea_lat_lon(std::string_view value, std::string_view hemisphere);

}  // namespace tarvane_embed::gps
