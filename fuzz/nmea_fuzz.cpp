// GGA sentences from the GPS receiver's serial line: parse_nmea over any line, and
// parse_nmea_lat_lon over any coordinate and hemisphere.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "gps/nmea.hpp"

namespace {

using namespace tarvane_embed;

// Field by field, bit for bit: a NaN altitude is the same fix as another NaN altitude.
bool same_fix(const std::optional<GpsFix>& a, const std::optional<GpsFix>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::bit_cast<std::uint64_t>(a->lat) == std::bit_cast<std::uint64_t>(b->lat) &&
           std::bit_cast<std::uint64_t>(a->lon) == std::bit_cast<std::uint64_t>(b->lon) &&
           std::bit_cast<std::uint64_t>(a->alt) == std::bit_cast<std::uint64_t>(b->alt) && a->quality == b->quality;
}

bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

void check_line(std::string_view line) {
    auto fix = gps::parse_nmea(line);
    if (fix) {
        FUZZ_CHECK(fix->quality != 0);
        FUZZ_CHECK(line.find("$GPGGA,") != std::string_view::npos || line.find("$GNGGA,") != std::string_view::npos);
    }
    // The reader hands over lines with their line ending and any padding the receiver adds.
    std::string padded = " \t" + std::string(line) + "\r\n";
    FUZZ_CHECK(same_fix(gps::parse_nmea(padded), fix));
}

// The input split at its first NUL into a coordinate and a hemisphere.
void check_coordinate(std::string_view input) {
    auto nul = input.find('\0');
    if (nul == std::string_view::npos) return;
    std::string_view value = input.substr(0, nul), hemisphere = input.substr(nul + 1);
    auto parsed = gps::parse_nmea_lat_lon(value, hemisphere);
    if (hemisphere.empty() || value.empty()) FUZZ_CHECK(!parsed);
    auto north = gps::parse_nmea_lat_lon(value, "N");
    auto south = gps::parse_nmea_lat_lon(value, "S");
    // The hemisphere decides the sign and nothing else.
    FUZZ_CHECK(same_value(north, gps::parse_nmea_lat_lon(value, "E")));
    FUZZ_CHECK(same_value(south, gps::parse_nmea_lat_lon(value, "W")));
    FUZZ_CHECK(north.has_value() == south.has_value());
    if (north && *north == *north) FUZZ_CHECK(*south == -*north);
    if (!hemisphere.empty() && hemisphere != "S" && hemisphere != "W") FUZZ_CHECK(same_value(parsed, north));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_line(input);
    check_coordinate(input);
    return 0;
}
