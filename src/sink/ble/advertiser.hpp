#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "sink/ble/frame.hpp"
#include "sink/ble/gatt.hpp"
#include "sink/sink.hpp"

namespace tarvane_embed::sink::ble {

// The Bluetooth LE output: every sample becomes the GATT telemetry value and a fresh
// advertisement carrying the sample sum.
class BleSink final : public Sink {
public:
    // Opens the BlueZ session, chooses and powers the adapter and registers the GATT application.
    static asio::awaitable<Result<std::unique_ptr<BleSink>>> create(const config::AppConfig& config,
                                                                    asio::any_io_executor io,
                                                                    asio::any_io_executor blocking_pool,
                                                                    BleOptions options = {});

    asio::awaitable<Result<void>> publish(const Sample& sample) override;
    // Withdraws the current advertisement and the GATT application, then waits until those
    // withdrawals are written to the bus, at most `BleOptions::flush_limit`.
    asio::awaitable<Result<void>> shutdown() override;

private:
    BleSink() = default;

    asio::awaitable<Result<void>> advertise(float sum);

    asio::any_io_executor io_;
    Adapter adapter_;
    std::string name_;
    BleOptions options_;
    std::mutex advert_mutex_;
    std::unique_ptr<BluezRegistration> advert_;
    std::unique_ptr<GattServer> gatt_;
    // The number of times BlueZ had (re)appeared on the bus when the application was registered.
    std::uint64_t gatt_bluez_arrivals_ = 0;
    std::uint64_t interval_ms_ = 0;
    ShortId short_id_{};
    std::uint16_t company_id_ = 0xFFFF;
};

}  // namespace tarvane_embed::sink::ble
