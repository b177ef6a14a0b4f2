#pragma once

#include <chrono>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::testing {

// A dbus-daemon of the test's own, with a permissive configuration, on a socket in a temporary
// directory. Code under test reaches it through DBUS_SYSTEM_BUS_ADDRESS.
class PrivateBus {
public:
    PrivateBus();
    // With `policy` (<policy> and <include> elements) in place of the permissive one.
    explicit PrivateBus(std::string_view policy);
    const std::string& address() const { return address_; }
    // Sets DBUS_SYSTEM_BUS_ADDRESS in this process for the bus's lifetime.
    void export_address() const;
    // Stops the daemon (SIGSTOP): it reads nothing until resumed, so its clients' sockets fill.
    void pause() const;
    void resume() const;
    ~PrivateBus();

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

// A peer program that reports what happens to it as JSON objects, one per line on standard
// output, and takes commands one per line on standard input.
class EventPeer {
public:
    explicit EventPeer(const std::vector<std::string>& argv);
    // Ends the process (and its output readers) before the events they fill go away.
    virtual ~EventPeer() { process_.reset(); }

    // Waits until at least `count` events named `name` have arrived; returns the `count`-th.
    std::optional<nlohmann::json> wait_event(std::string_view name, std::size_t count = 1,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    std::vector<nlohmann::json> events(std::string_view name = {}) const;
    void command(std::string_view line) const { process_->write_line(line); }
    void stop();
    ChildProcess& process() { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    // Positions in events_ of each event name, so that waiting on the n-th costs no scan.
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_name_;
};

// The BlueZ stand-in (tests/support/bluez_standin.py) on a private bus: it owns org.bluez, records
// what the agent asks of it as events, and takes commands that make it act as a GATT client.
class BluezStandIn : public EventPeer {
public:
    BluezStandIn(const PrivateBus& bus, std::vector<std::string> arguments = {});
};

// The cloud peer (tests/support/cloud_peer.py): mutual TLS on 127.0.0.1, the telemetry WebSocket
// and the renewal endpoint; it records every message and connection as events.
class CloudPeer : public EventPeer {
public:
    CloudPeer(const std::string& ca_cert, const std::string& ca_key, const std::string& server_cert,
              const std::string& server_key, std::vector<std::string> arguments = {});
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
};

// Lower-case hex text of bytes, as the stand-in reports values.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace tarvane_embed::testing
