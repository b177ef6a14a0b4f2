// The renewal endpoint's answer: parse_renew_response over any bytes (status line, headers,
// chunked or plain body, JSON), decode_chunked over any body and parse_rfc3339 over any text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "check.hpp"
#include "sink/cloud/renew/exchange.hpp"

namespace {

using namespace tarvane_embed::sink::cloud::renew;

bool same_response(const RenewResponse& a, const RenewResponse& b) {
    return a.cert == b.cert && a.ca_chain == b.ca_chain && a.not_before == b.not_before && a.not_after == b.not_after &&
           a.renew_after == b.renew_after;
}

// `body` in chunks whose sizes come from the body's own bytes, with extensions and a trailer.
std::string encode_chunked(std::string_view body) {
    std::string out;
    std::size_t at = 0, turn = 0;
    while (at < body.size()) {
        std::size_t size = std::min<std::size_t>(body.size() - at, 1 + static_cast<unsigned char>(body[at]) % 97);
        out += turn++ % 2 ? fmt::format("{:X};name=value\r\n", size) : fmt::format("{:x}\r\n", size);
        out.append(body.substr(at, size));
        out += "\r\n";
        at += size;
    }
    out += "0\r\nTrailer: x\r\n\r\n";
    return out;
}

void check_response(std::string_view bytes) {
    auto response = parse_renew_response(bytes);
    if (response) {
        // Only a 200 answer with a JSON body gets here; its times are in the Instant range.
        FUZZ_CHECK(bytes.find("\r\n\r\n") != std::string_view::npos);
        FUZZ_CHECK(!format_instant(response->not_after).empty());
    }
}

// The input as the body of a 200 answer, once plain and once chunked: the same outcome.
void check_chunked_agrees(std::string_view body) {
    auto plain = parse_renew_response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body));
    auto chunked = parse_renew_response("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + encode_chunked(body));
    FUZZ_CHECK(plain.has_value() == chunked.has_value());
    if (plain) FUZZ_CHECK(same_response(*plain, *chunked));
    auto decoded = decode_chunked(encode_chunked(body));
    FUZZ_CHECK(decoded && *decoded == body);
}

void check_decode_chunked(std::string_view body) {
    auto decoded = decode_chunked(body);
    if (decoded) FUZZ_CHECK(decoded->size() <= body.size());
}

// A parsed instant, written as UTC and read again, is the same instant (within the years the
// writer gives four digits for).
void check_rfc3339(std::string_view text) {
    auto instant = parse_rfc3339(text);
    if (!instant) return;
    using namespace std::chrono;
    auto year = year_month_day(floor<days>(*instant)).year();
    if (year < std::chrono::year(0) || year > std::chrono::year(9999)) return;
    auto written = format_instant(*instant);
    auto again = parse_rfc3339(written);
    FUZZ_CHECK(again && *again == *instant);
    FUZZ_CHECK(format_instant(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_response(input);
    check_chunked_agrees(input);
    check_decode_chunked(input);
    check_rfc3339(input);
    return 0;
}
