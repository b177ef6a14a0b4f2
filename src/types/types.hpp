#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvane_embed {

// How the register words of one configured register are interpreted.
// `bit` is the type of a coil or a discrete input: one bit, read as 0 or 1.
enum class DataType : std::uint8_t { uint8, int8, uint16, int16, uint32, int32, float32, bit };

// How the two registers of a 32-bit value are combined (one setting per serial line).
enum class ByteOrder : std::uint8_t { big_endian, little_endian, mid_big_endian, mid_little_endian };

std::string_view data_type_text(DataType type);
std::optional<DataType> parse_data_type(std::string_view text);
std::string_view byte_order_text(ByteOrder order);
std::optional<ByteOrder> parse_byte_order(std::string_view text);

// Number of holding registers a value of this type occupies.
constexpr int register_count(DataType type) {
    return type == DataType::uint32 || type == DataType::int32 || type == DataType::float32 ? 2 : 1;
}

// Outcome kinds of one sensor read; the numeric values travel on the BLE wire.
enum class ReadingStatusCode : std::uint8_t { ok = 0, modbus_exception = 1, timeout = 2, serial_error = 3, decode_error = 4 };

std::string_view status_text(ReadingStatusCode code);

// The outcome of one sensor read with its detail text. `modbus_exception`, `serial_error` and
// `decode_error` carry a detail; `ok` and `timeout` never do.
class ReadingStatus {
public:
    static ReadingStatus ok() { return ReadingStatus(ReadingStatusCode::ok, {}); }
    static ReadingStatus timeout() { return ReadingStatus(ReadingStatusCode::timeout, {}); }
    static ReadingStatus modbus_exception(std::string detail) {
        return ReadingStatus(ReadingStatusCode::modbus_exception, std::move(detail));
    }
    static ReadingStatus serial_error(std::string detail) {
        return ReadingStatus(ReadingStatusCode::serial_error, std::move(detail));
    }
    static ReadingStatus decode_error(std::string detail) {
        return ReadingStatus(ReadingStatusCode::decode_error, std::move(detail));
    }

    ReadingStatusCode code() const { return code_; }
    std::uint8_t wire_code() const { return static_cast<std::uint8_t>(code_); }
    std::string_view text() const { return status_text(code_); }
    // Empty for `ok` and `timeout`.
    const std::string& detail() const { return detail_; }

    friend bool operator==(const ReadingStatus&, const ReadingStatus&) = default;

private:
    ReadingStatus(ReadingStatusCode code, std::string detail) : code_(code), detail_(std::move(detail)) {}

    ReadingStatusCode code_;
    std::string detail_;
};

// One holding-register read as the Modbus link produced it.
// What went wrong with one Modbus exchange, decided from its cause (an errno, a protocol fault)
// where it happens; what a reading's status and the lost-link rule are decided from.
enum class FailureKind : std::uint8_t {
    timed_out,         // no whole reply within the time-out
    crc,               // a whole frame whose checksum does not match
    exception,         // an exception reply; detail: the code and its name
    framing,           // not a reply to our request: another function, byte count or length
    other_slave,       // a reply carrying another slave's address
    unsendable,        // a request no slave can answer (the broadcast address)
    bad_value,         // words that do not decode as the register's type
    port_error,        // the port reported an error that does not mean it is gone
    line_lost,         // the port is gone: hung up, unplugged, closed under us
    line_never_quiet,  // the line did not fall silent within the drain limit
    stream_broken,     // a network link sent bytes that cannot be a frame: it is closed and reopened
};

struct RegisterReading {
    std::string name;
    std::uint16_t address = 0;
    DataType data_type = DataType::uint16;
    std::optional<double> value;
    std::optional<std::string> error;
    // Set with `error`: what kind of failure it was.
    std::optional<FailureKind> failure;
};

// One entry of a sample.
struct SensorReading {
    std::string name;
    std::uint8_t sensor_idx = 0;
    std::optional<double> value;
    ReadingStatus status = ReadingStatus::ok();

    friend bool operator==(const SensorReading&, const SensorReading&) = default;
};

struct GpsFix {
    double lat = 0;
    double lon = 0;
    double alt = 0;
    std::uint8_t quality = 0;

    friend bool operator==(const GpsFix&, const GpsFix&) = default;
};

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One poll cycle.
struct Sample {
    std::uint32_t seq = 0;
    UtcTime ts{};
    std::vector<SensorReading> readings;
    std::optional<GpsFix> gps;
    // When it was taken on the monotonic clock, and whether the wall clock was set then: a time
    // from a clock not yet set is provisional, and is worked out again from `taken` once it is.
    std::chrono::steady_clock::time_point taken{};
    bool clock_set = true;
};

// A device identity (RFC 4122 layout, 16 bytes).
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts the hyphenated form, 32 plain hex digits, the braced form and the urn:uuid: form,
    // in either letter case.
    static std::optional<Uuid> parse(std::string_view text);
    // Lower-case hyphenated form.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace tarvane_embed
