#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dbus/connection.hpp"
#include "runtime/error.hpp"

namespace tarvane_embed::sink::ble {

namespace asio = boost::asio;

// Time limits of the BLE sink; tests shorten them.
struct BleOptions {
    // The longest wait for any reply from BlueZ.
    std::chrono::milliseconds call_timeout = std::chrono::seconds(120);
    // How long `shutdown` waits for its withdrawals to be written to the bus.
    std::chrono::milliseconds flush_limit = std::chrono::seconds(2);
};

// The bus name, the adapter name and its object path.
struct Adapter {
    std::shared_ptr<dbus::Connection> connection;
    std::string name;
    std::string path;
};

// A registration BlueZ has accepted (a GATT application, an advertisement), with the objects
// exported for it. Dropping it withdraws the registration without waiting (the Unregister call is
// queued and its answer ignored), then stops serving the objects.
class BluezRegistration {
public:
    BluezRegistration(Adapter adapter, const char* manager, const char* unregister, std::string path,
                      std::vector<dbus::Slot> exports);
    BluezRegistration(BluezRegistration&&) noexcept = default;
    BluezRegistration& operator=(BluezRegistration&&) = delete;
    ~BluezRegistration();

    const std::string& path() const { return path_; }

private:
    Adapter adapter_;  // no connection once moved from
    const char* manager_;
    const char* unregister_;
    std::string path_;
    std::vector<dbus::Slot> exports_;
};

// What one kind of registration calls on the adapter.
struct BluezManager {
    const char* interface;   // org.bluez.GattManager1, org.bluez.LEAdvertisingManager1
    const char* register_member;
    const char* unregister_member;
};

inline constexpr BluezManager gatt_manager{"org.bluez.GattManager1", "RegisterApplication", "UnregisterApplication"};
inline constexpr BluezManager advertising_manager{"org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
                                                  "UnregisterAdvertisement"};

// Exports `objects`, then asks BlueZ to register the one at `path` (with empty options), waiting
// at most `timeout`. Only an accepted registration is ever withdrawn: when the export or the call
// fails, the objects stop being served and nothing is sent to BlueZ.
asio::awaitable<Result<BluezRegistration>> register_with_bluez(const Adapter& adapter, BluezManager manager,
                                                               std::string path,
                                                               std::vector<dbus::ObjectSpec> objects,
                                                               std::chrono::milliseconds timeout);

}  // namespace tarvane_embed::sink::ble
