/*
 * Feeds GGA sentences and single coordinates to the NMEA parser and compares the fix, or its
 * absence, with a table. Each row of the sentence suite becomes a test of its own, named after its
 * description, while the coordinate table runs inside one test. Many rows vary one reference
 * sentence, so the changed field or checksum explains the result. Rows without a checksum are
 * accepted by the parser, which lets them change fields freely.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include "gps/nmea.hpp"

namespace tarvane_embed::gps {
namespace {

// The body of the reference sentence; its checksum is 0x47.
constexpr const char* body = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";

// Adds the dollar sign and nothing else; a row that wants a checksum writes the star and digits
// itself.
std::string sentence(std::string_view text) { return "$" + std::string(text); }

// An empty `fix` means that the line must be refused. `what` also becomes the test name, so it has
// to stay unique once its punctuation is replaced.
struct SentenceCase {
    const char* what;
    std::string line;
    std::optional<GpsFix> fix;
};

// Test names and failure messages show the case by its description.
void PrintTo(const SentenceCase& c, std::ostream* out) { *out << c.what; }

// The latitude 4807.038 is 48 degrees and 7.038 minutes: 7.038 / 60 = 0.1173, so 48.1173. The
// longitude 01131.000 is 11 degrees and 31 minutes.
const GpsFix reference{48.1173, 11.0 + 31.0 / 60.0, 545.4, 1};

GpsFix with(double lat, double lon, double alt, std::uint8_t quality) { return {lat, lon, alt, quality}; }

class ParseNmea : public ::testing::TestWithParam<SentenceCase> {};

// A refused line ends the test once both sides agree that there is no fix; the comparisons after
// that may dereference both. The tolerance absorbs rounding in the division of minutes by 60.
TEST_P(ParseNmea, GivesTheFixOrNothing) {
    const auto& c = GetParam();
    auto fix = parse_nmea(c.line);
    ASSERT_EQ(fix.has_value(), c.fix.has_value()) << c.line;
    if (!fix) return;
    EXPECT_NEAR(fix->lat, c.fix->lat, 1e-9);
    EXPECT_NEAR(fix->lon, c.fix->lon, 1e-9);
    EXPECT_NEAR(fix->alt, c.fix->alt, 1e-9);
    EXPECT_EQ(fix->quality, c.fix->quality);
}

// The checksum is the XOR of the bytes between the dollar sign and the last star, and is compared
// when exactly two characters follow. The body gives 0x47; an added H (0x48) makes it 0x0F, which
// "+F" matches. "-F" and "ZZ" are not accepted as hexadecimal and count as 0, so "ZZ" passes after
// an added G (0x47), where the XOR is 0. The GL row has a correct checksum, so its talker is what
// gets it refused. Quality has to fit in 8 bits: 255 passes and 256 does not.
INSTANTIATE_TEST_SUITE_P(
    Sentences, ParseNmea,
    ::testing::Values(
        // The reference sentence and its checksum variants.
        SentenceCase{"reference", sentence(body) + "*47\r\n", reference},
        SentenceCase{"wrong checksum", sentence(body) + "*46\r\n", std::nullopt},
        SentenceCase{"lower-case hex digits", sentence("GPGGA,100001,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4a"), reference},
        SentenceCase{"no checksum", sentence(body) + "\r\n", reference},
        SentenceCase{"three checksum characters: not checked", sentence(body) + "*470", reference},
        SentenceCase{"one checksum character: not checked", sentence(body) + "*4", reference},
        SentenceCase{"a star inside: the last one counts", sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,*,*6D"), reference},
        SentenceCase{"plus sign and one digit", sentence(std::string(body) + "H*+F"), reference},
        SentenceCase{"minus sign is not hexadecimal", sentence(std::string(body) + "H*-F"), std::nullopt},
        SentenceCase{"invalid hex expects 0: matching sentence", sentence(std::string(body) + "G*ZZ"), reference},
        SentenceCase{"invalid hex expects 0: other sentence", sentence(body) + "*ZZ", std::nullopt},
        // White space around the sentence.
        SentenceCase{"surrounding white space", " \t" + sentence(body) + "*47 \r\n", reference},
        SentenceCase{"Unicode white space at the end", sentence(body) + "*47\xE2\x80\x83\xC2\xA0", reference},
        // Talkers and sentence types.
        SentenceCase{"GN talker", sentence("GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*59"), reference},
        SentenceCase{"GL talker", sentence("GLGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*5B"), std::nullopt},
        SentenceCase{"RMC", sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"), std::nullopt},
        SentenceCase{"GSA", "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39", std::nullopt},
        SentenceCase{"lower-case sentence type", sentence("gpgga,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), std::nullopt},
        SentenceCase{"no dollar", std::string(body) + "*47", std::nullopt},
        SentenceCase{"empty", "\r\n", std::nullopt},
        SentenceCase{"dollar only", "$", std::nullopt},
        // Fix quality.
        SentenceCase{"quality 0 with empty coordinates", sentence("GPGGA,123519,,,,,0,00,,,M,,M,,*6B"), std::nullopt},
        SentenceCase{"quality 0 with coordinates", "$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        SentenceCase{"quality with plus sign", "$GPGGA,123519,4807.038,N,01131.000,E,+2,08,0.9,545.4,M,46.9,M,,", with(48.1173, 11.0 + 31.0 / 60.0, 545.4, 2)},
        SentenceCase{"quality 255", "$GPGGA,123519,4807.038,N,01131.000,E,255,08,0.9,545.4,M,46.9,M,,", with(48.1173, 11.0 + 31.0 / 60.0, 545.4, 255)},
        SentenceCase{"quality 256", "$GPGGA,123519,4807.038,N,01131.000,E,256,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        SentenceCase{"quality not a number", "$GPGGA,123519,4807.038,N,01131.000,E,1a,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        SentenceCase{"quality empty", "$GPGGA,123519,4807.038,N,01131.000,E,,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        // Hemispheres.
        SentenceCase{"south and west", sentence("GPGGA,123519,4807.038,S,01131.000,W,2,08,0.9,545.4,M,46.9,M,,*4B"), with(-48.1173, -(11.0 + 31.0 / 60.0), 545.4, 2)},
        SentenceCase{"lower-case s stays positive", sentence("GPGGA,123519,4807.038,s,01131.000,W,1,08,0.9,545.4,M,46.9,M,,*68"), with(48.1173, -(11.0 + 31.0 / 60.0), 545.4, 1)},
        SentenceCase{"empty hemisphere", "$GPGGA,123519,4807.038,,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        // Field count and altitude.
        SentenceCase{"ten fields", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
        SentenceCase{"eleven fields", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M", reference},
        SentenceCase{"empty altitude", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,,M,46.9,M,,", std::nullopt},
        SentenceCase{"negative altitude, unit not examined", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,-12.5,F,46.9,M,,", with(48.1173, 11.0 + 31.0 / 60.0, -12.5, 1)},
        SentenceCase{"altitude not a number", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,5x,M,46.9,M,,", std::nullopt},
        // Bytes outside ASCII.
        SentenceCase{"not UTF-8 in an unused field", "$GPGGA,12\xFF\xFE,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", reference},
        SentenceCase{"not UTF-8 in the latitude", "$GPGGA,123519,48\xFF" "7.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        SentenceCase{"multi-byte character split before the dot", "$GPGGA,123519,1\xC3\xA9" "0.5,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", std::nullopt},
        SentenceCase{"multi-byte characters in the degrees", "$GPGGA,123519,\xC3\xA9\xC3\xA9" "07.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", std::nullopt}),
    [](const ::testing::TestParamInfo<SentenceCase>& info) {
        // GoogleTest wants parameter names made of letters, digits and underscores, without
        // duplicates. "no checksum" becomes "no_checksum".
        std::string name;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// `degrees` is signed, negative for south and west, and empty when the pair must be refused.
struct CoordinateCase {
    const char* value;
    const char* hemisphere;
    std::optional<double> degrees;
};

// The minutes start two bytes before the dot and what precedes them is the degrees, so the same
// rule serves two-digit latitudes and three-digit longitudes: 17959.999 splits into 179 and
// 59.999. Exactly "S" or "W" makes the result negative; other text, even "s" or "SW", leaves it
// positive, but an empty hemisphere is refused.
TEST(ParseNmeaLatLon, ConvertsDegreesAndMinutes) {
    const CoordinateCase cases[] = {
        {"4807.038", "N", 48.1173},
        {"01131.000", "E", 11.0 + 31.0 / 60.0},
        {"4807.038", "S", -48.1173},
        {"01131.000", "W", -(11.0 + 31.0 / 60.0)},
        {"4807.038", "s", 48.1173},
        {"4807.038", "w", 48.1173},
        {"4807.038", "SW", 48.1173},
        {"4807.038", "X", 48.1173},
        {"0000.000", "N", 0.0},
        {"17959.999", "W", -(179.0 + 59.999 / 60.0)},
        {"4807", "N", std::nullopt},         // no "."
        {"12.5", "N", std::nullopt},         // nothing left for the degrees
        {"7.5", "N", std::nullopt},          // one byte before the "."
        {"4807.038", "", std::nullopt},
        {"", "N", std::nullopt},
        {"4807.038.1", "N", std::nullopt},   // the minutes do not parse
        {"4a07.038", "N", std::nullopt},     // the degrees do not parse
        {"48a7.038", "N", std::nullopt},     // nor do these minutes
    };
    for (const auto& c : cases) {
        auto degrees = parse_nmea_lat_lon(c.value, c.hemisphere);
        // Stops at the first disagreement, so below a present result also means a present
        // expectation.
        ASSERT_EQ(degrees.has_value(), c.degrees.has_value()) << c.value << " " << c.hemisphere;
        if (degrees) {
            EXPECT_NEAR(*degrees, *c.degrees, 1e-9) << c.value << " " << c.hemisphere;
        }
    }
}

}  // namespace
}  // namespace tarvane_embed::gps
