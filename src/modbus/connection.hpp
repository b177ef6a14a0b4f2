#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "modbus/handles.hpp"
#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::modbus {

namespace asio = boost::asio;

// The line settings derived from the serial configuration.
struct LineSettings {
    std::uint32_t baud = 0;
    char parity = 'N';  // 'N', 'E' or 'O'
    int data_bits = 8;
    int stop_bits = 1;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

LineSettings line_settings(const config::SerialConfig& serial);

// 3.5 character times of 11 bits at `baud`, at least 1750 us.
std::chrono::microseconds inter_frame_gap(std::uint32_t baud);

// The 0-based protocol address of a 1-based configured register number (0 stays 0).
constexpr std::uint16_t pdu_address(std::uint16_t configured) { return configured == 0 ? 0 : configured - 1; }

// True when a read failure means the serial link itself is gone.
bool is_link_lost(const Error& failure);

// A Modbus RTU client on one serial port. Owned by the poll loop; dropping it closes the port.
// Every libmodbus call blocks, so each runs on the blocking pool while the caller waits.
class ModbusConnection {
public:
    static asio::awaitable<Result<ModbusConnection>> connect(const config::SerialConfig& serial,
                                                             asio::any_io_executor blocking_pool);

    // Every register of `slave`, in order; an error means the link is lost.
    asio::awaitable<Result<std::vector<RegisterReading>>> read_slave(const config::SlaveConfig& slave);

    // One Read Holding Registers request, preceded by the inter-frame gap.
    asio::awaitable<Result<RegisterReading>> read_register(const config::RegisterConfig& reg);

    std::chrono::microseconds gap() const { return inter_frame_gap_; }

private:
    ModbusConnection(ModbusHandle context, asio::any_io_executor pool, const config::SerialConfig& serial);

    ModbusHandle context_;
    asio::any_io_executor pool_;
    std::uint64_t timeout_ms_;
    std::chrono::microseconds inter_frame_gap_;
    ByteOrder byte_order_;
};

}  // namespace tarvane_embed::modbus
