#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::config {

struct SerialConfig {
    std::string port;
    std::uint32_t baud_rate = 0;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    std::string parity;
    std::uint64_t timeout_ms = 0;
    ByteOrder byte_order = ByteOrder::little_endian;
};

struct PollingConfig {
    std::uint64_t interval_ms = 0;
    // A slave whose every read timed out in this many cycles in a row is taken offline: polled
    // only by a probe, `offline_probe_ms` apart at first, backing off to `offline_probe_max_ms`.
    // Absent: every slave is read in every cycle.
    std::optional<std::uint32_t> offline_after_cycles;
    std::uint64_t offline_probe_ms = 10'000;
    std::uint64_t offline_probe_max_ms = 300'000;
};

struct DeviceConfig {
    Uuid id;
    std::optional<std::string> name;
};

struct CloudConfig {
    std::string host;
    std::uint16_t port = 8443;
    std::string ca_cert;
    std::string client_cert;
    std::string client_key;
    std::size_t queue_capacity = 10000;
    std::uint64_t keepalive_secs = 30;
    // Where frames wait on disk while they cannot be sent, and how much of it they may take.
    std::optional<std::string> spool_dir;
    std::uint64_t spool_max_mib = 64;
    // Delivery the server confirms: frames carry ids and stay in the spool until acknowledged, on
    // connections whose server takes the acknowledged protocol. Needs `spool_dir`.
    bool acknowledged = false;
    // The most frames sent and not yet acknowledged on one connection.
    std::uint32_t ack_window = 1024;
};

struct BleConfig {
    std::optional<std::string> adapter;
    std::uint64_t advertising_interval_ms = 100;
    std::uint16_t company_id = 0xFFFF;
};

struct GpsConfig {
    bool enabled = false;
    std::optional<std::string> port;
    std::uint32_t baud_rate = 9600;
};

// Which of a device's tables a register is in: holding registers (read with function 3), input
// registers (function 4), coils (function 1) or discrete inputs (function 2). Coils and discrete
// inputs are bits, of data type `bit`.
enum class RegisterType { holding, input, coil, discrete_input };

constexpr bool is_bit_table(RegisterType type) {
    return type == RegisterType::coil || type == RegisterType::discrete_input;
}

// How a slave is reached when it is not on the serial line: Modbus TCP (MBAP frames), or RTU
// frames (address and CRC) carried over a TCP connection, as a serial device server passes them.
enum class LinkKind { modbus_tcp, rtu_over_tcp };

struct NetworkLink {
    LinkKind kind = LinkKind::modbus_tcp;
    std::string host;  // a name or an address; IPv6 addresses without their brackets
    std::uint16_t port = 502;

    // "tcp://host:port" or "rtu-over-tcp://host:port", brackets around an IPv6 address.
    std::string text() const;
    friend bool operator==(const NetworkLink&, const NetworkLink&) = default;
};

// The link text as the `link` key takes it, or why it is not one.
Result<NetworkLink> parse_link(std::string_view text);

struct RegisterConfig {
    std::uint16_t address = 0;
    std::string name;
    DataType data_type = DataType::uint16;
    RegisterType type = RegisterType::holding;
    // The published value is the decoded one x scale + offset; the defaults leave it untouched.
    double scale = 1.0;
    double offset = 0.0;
};

struct SlaveConfig {
    std::uint8_t id = 0;
    std::string name;
    std::vector<RegisterConfig> registers;
    // The most words one request reads: 1 reads every register on its own; more lets neighbouring
    // registers of one table (in file order, ascending, at most `max_block_gap` unused words
    // between two) share a request.
    std::uint16_t max_block_words = 1;
    std::uint16_t max_block_gap = 0;
    // Absent: the slave is on the serial line. Slaves that name the same link share its connection.
    std::optional<NetworkLink> link = std::nullopt;
};

// The local metrics endpoint; absent: none.
struct MetricsConfig {
    std::optional<std::string> listen;  // "host:port"
};

struct AppConfig {
    SerialConfig serial;
    PollingConfig polling;
    DeviceConfig device;
    CloudConfig cloud;
    BleConfig ble;
    std::vector<SlaveConfig> slaves;
    GpsConfig gps;
    MetricsConfig metrics;
};

// Finds, reads, parses and validates the configuration file.
Result<AppConfig> load_config();

// $XDG_CONFIG_HOME (when absolute) or ~/.config, then tarvane-embed/config.toml.
Result<std::filesystem::path> config_path();

// Parses TOML text into the record; errors carry "failed to parse config file".
Result<AppConfig> parse_config(std::string_view text);

// The validation rules, in order; the first that fails gives its message.
// The largest `cloud.queue_capacity` accepted.
inline constexpr std::uint64_t max_queue_capacity = 1'000'000;

Result<void> validate_config(const AppConfig& config);

// The slave's name, a full stop and the register's name.
std::string sensor_name(const SlaveConfig& slave, const RegisterConfig& reg);

}  // namespace tarvane_embed::config
