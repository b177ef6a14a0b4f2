#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dbus/connection.hpp"
#include "runtime/error.hpp"
#include "sink/ble/bluez.hpp"
#include "runtime/watch.hpp"
#include "types/types.hpp"

namespace tarvane_embed::sink::ble {

namespace asio = boost::asio;

inline constexpr const char* telemetry_service_uuid = "bf000001-dcbe-4f8e-9ab1-b1b8c5d6e7f8";
inline constexpr const char* telemetry_characteristic_uuid = "bf000002-dcbe-4f8e-9ab1-b1b8c5d6e7f8";

// seq (u32 LE), entry count (u8, at most 255), then per entry: sensor_idx, status code, value as
// binary32 LE (positive zero unless ok with a value).
std::vector<std::uint8_t> encode_telemetry(const Sample& sample);

// The GATT application with the telemetry service: it holds the latest value, answers reads with
// it and sends each new value to a subscribed client. Dropping it withdraws the application.
class GattServer {
public:
    static asio::awaitable<Result<std::unique_ptr<GattServer>>> register_application(
        Adapter adapter, asio::any_io_executor io, std::chrono::milliseconds call_timeout);
    GattServer(const GattServer&) = delete;
    GattServer& operator=(const GattServer&) = delete;

    // Makes `value` the latest value; never waits for a client.
    void publish(std::vector<std::uint8_t> value);

    const std::string& root_path() const { return registration_.path(); }

private:
    using Cell = runtime::Watch<std::vector<std::uint8_t>>;

    GattServer(Cell::Sender cell, BluezRegistration registration)
        : cell_(std::move(cell)), registration_(std::move(registration)) {}

    Cell::Sender cell_;
    // Goes first: the application is withdrawn, then the cell closes and ends any session quietly.
    BluezRegistration registration_;
};

}  // namespace tarvane_embed::sink::ble
