#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tarvane_embed::testing {

// The settings end-to-end tests vary; everything else takes a fixed value.
struct AgentConfig {
    std::string serial_port;
    std::uint32_t baud_rate = 115200;
    std::uint64_t timeout_ms = 500;
    std::uint64_t interval_ms = 150;
    std::string device_id = "12345678-9abc-4def-8123-456789abcdef";
    std::string cloud_host = "localhost";
    std::optional<std::uint16_t> cloud_port;
    std::string ca_cert, client_cert, client_key;
    // Tables appended as they are ([ble], [gps], ...).
    std::string extra;
    // The slaves; by default one meter with a float32 voltage at 1-2 and a uint16 status at 3.
    std::string slaves = R"([[slaves]]
id = 1
name = "meter"
[[slaves.registers]]
address = 1
name = "voltage"
data_type = "float32"
[[slaves.registers]]
address = 3
name = "status"
data_type = "uint16"
)";

    std::string toml() const {
        return fmt::format(R"([serial]
port = "{}"
baud_rate = {}
data_bits = 8
stop_bits = 1
parity = "none"
timeout_ms = {}
byte_order = "big_endian"
[polling]
interval_ms = {}
[device]
id = "{}"
[cloud]
host = "{}"
{}ca_cert = "{}"
client_cert = "{}"
client_key = "{}"
{}
{})",
                           serial_port, baud_rate, timeout_ms, interval_ms, device_id, cloud_host,
                           cloud_port ? fmt::format("port = {}\n", *cloud_port) : "", ca_cert, client_cert, client_key,
                           extra, slaves);
    }
};

}  // namespace tarvane_embed::testing
