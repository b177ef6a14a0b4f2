// Register words from a Modbus slave and error texts from the link: decode_value over any words,
// data type and byte order, then classify_register, the sample log line and the cloud frame of
// whatever came out.
//
// Input layout: byte 0 picks the data type, byte 1 the byte order, byte 2 how many words follow
// (0 to 3), then the words (two bytes each, high byte first); the rest is an error text.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "modbus/decode.hpp"
#include "poll/classify.hpp"
#include "poll/fanout.hpp"
#include "sink/cloud/protocol.hpp"

namespace {

using namespace tarvane_embed;

constexpr DataType data_types[] = {DataType::uint8,  DataType::int8,  DataType::uint16, DataType::int16,
                                   DataType::uint32, DataType::int32, DataType::float32};
constexpr ByteOrder byte_orders[] = {ByteOrder::big_endian, ByteOrder::little_endian, ByteOrder::mid_big_endian,
                                     ByteOrder::mid_little_endian};

// The four bytes of a 32-bit value in wire order, given the two words as A B and C D (high byte
// first in each word), most significant first: the byte orders by their definition.
std::uint32_t value_bits(std::uint16_t first, std::uint16_t second, ByteOrder order) {
    std::uint8_t a = first >> 8, b = first & 0xFF, c = second >> 8, d = second & 0xFF;
    auto join = [](std::uint8_t w, std::uint8_t x, std::uint8_t y, std::uint8_t z) {
        return std::uint32_t{w} << 24 | std::uint32_t{x} << 16 | std::uint32_t{y} << 8 | z;
    };
    switch (order) {
        case ByteOrder::big_endian: return join(a, b, c, d);
        case ByteOrder::little_endian: return join(c, d, a, b);
        case ByteOrder::mid_big_endian: return join(b, a, d, c);
        case ByteOrder::mid_little_endian: return join(d, c, b, a);
    }
    return 0;
}

void check_decoded(const std::vector<std::uint16_t>& words, DataType type, ByteOrder order, double value) {
    std::uint16_t r0 = words[0];
    switch (type) {
        case DataType::uint8: FUZZ_CHECK(value == (r0 & 0xFF)); break;
        case DataType::int8: FUZZ_CHECK(value == static_cast<std::int8_t>(r0 & 0xFF)); break;
        case DataType::uint16: FUZZ_CHECK(value == r0); break;
        case DataType::int16: FUZZ_CHECK(value == static_cast<std::int16_t>(r0)); break;
        case DataType::uint32: FUZZ_CHECK(value == value_bits(r0, words[1], order)); break;
        case DataType::int32: FUZZ_CHECK(value == static_cast<std::int32_t>(value_bits(r0, words[1], order))); break;
        case DataType::float32: {
            auto bits = value_bits(r0, words[1], order);
            float single = static_cast<float>(value);
            if (std::isnan(value)) {
                FUZZ_CHECK(std::isnan(std::bit_cast<float>(bits)));
            } else {
                FUZZ_CHECK(std::bit_cast<std::uint32_t>(single) == bits);
            }
            break;
        }
        case DataType::bit: FUZZ_CHECK(value == (r0 != 0 ? 1.0 : 0.0)); break;
    }
}

// One reading through the classifier and on into what the sinks and the log make of it.
void check_downstream(const RegisterReading& reading) {
    auto [status, value] = poll::classify_register(reading);
    if (status.code() == ReadingStatusCode::ok || status.code() == ReadingStatusCode::timeout) {
        FUZZ_CHECK(status.detail().empty());
    }
    FUZZ_CHECK(status.code() != ReadingStatusCode::serial_error);
    FUZZ_CHECK(value.has_value() == (status.code() == ReadingStatusCode::ok));
    if (reading.value) {
        FUZZ_CHECK(status.code() == ReadingStatusCode::ok);
        FUZZ_CHECK(std::bit_cast<std::uint64_t>(*value) == std::bit_cast<std::uint64_t>(*reading.value));
    } else if (!reading.error) {
        FUZZ_CHECK(status == ReadingStatus::decode_error("unknown"));
    } else if (status.code() != ReadingStatusCode::timeout) {
        FUZZ_CHECK(status.detail() == *reading.error);
    }

    Sample sample;
    sample.seq = 7;
    sample.readings.push_back({"meter.value", 0, value, status});
    sample.readings.push_back({"meter.other", 1, 1.0, ReadingStatus::ok()});
    auto summary = poll::sample_summary(sample);
    FUZZ_CHECK(summary.starts_with("[0:meter.value=") && summary.ends_with(", 1:meter.other=1.0000]"));

    auto frame = sink::cloud::protocol::telemetry_frame(sample);
    auto text = sink::cloud::protocol::serialize(sink::cloud::protocol::ClientFrame{frame});
    FUZZ_CHECK(text.has_value());
    auto document = nlohmann::json::parse(*text, nullptr, false);
    FUZZ_CHECK(!document.is_discarded());
    const auto& channels = document["channels"];
    FUZZ_CHECK(channels["meter.other"] == 1.0);
    if (!value) {
        FUZZ_CHECK(!channels.contains("meter.value"));
    } else if (std::isfinite(*value)) {
        FUZZ_CHECK(channels["meter.value"].get<double>() == *value);
    } else {
        FUZZ_CHECK(channels["meter.value"].is_null());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    DataType type = data_types[data[0] % std::size(data_types)];
    ByteOrder order = byte_orders[data[1] % std::size(byte_orders)];
    std::size_t count = data[2] % 4;
    std::size_t at = 3;
    std::vector<std::uint16_t> words;
    for (; words.size() < count && at + 2 <= size; at += 2) {
        words.push_back(static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]));
    }
    std::string error(reinterpret_cast<const char*>(data) + at, size - at);

    auto decoded = modbus::decode_value(words, type, order);
    FUZZ_CHECK(decoded.has_value() == (words.size() >= static_cast<std::size_t>(register_count(type))));
    if (decoded) {
        check_decoded(words, type, order, *decoded);
        check_downstream(RegisterReading{"value", 1, type, *decoded, std::nullopt, std::nullopt});
    } else {
        FUZZ_CHECK(!decoded.error().message().empty());
    }
    // What the link reports on a failed read: any text, with any kind of failure or none.
    std::optional<FailureKind> kind;
    if (size > 0 && data[0] <= static_cast<std::uint8_t>(FailureKind::line_never_quiet)) {
        kind = static_cast<FailureKind>(data[0]);
    }
    check_downstream(RegisterReading{"value", 1, type, std::nullopt, error, kind});
    check_downstream(RegisterReading{"value", 1, type, std::nullopt, std::nullopt, std::nullopt});
    return 0;
}
