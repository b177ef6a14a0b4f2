/*
 * Runs the outside parties a test needs as child processes: a D-Bus daemon of its own, and Python
 * peers that report what happens to them as JSON lines on their output. PrivateBus writes the
 * daemon's configuration, starts it and learns its address from what it prints. EventPeer files
 * each reported event under its name, and the test waits for it by name and number. The two peers
 * built on it differ in their command line and in the event their constructor waits for, so a
 * constructed peer is ready for use.
 */
#include "support/private_bus.hpp"
#include "support/time_scale.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvane_embed::testing {

namespace {

// Spelled out in full because the daemon refuses owning a name or sending a message where no rule
// allows it.
constexpr std::string_view permissive_policy = R"(
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
)";

}  // namespace

PrivateBus::PrivateBus() : PrivateBus(permissive_policy) {}

PrivateBus::PrivateBus(std::string_view policy) {
    auto socket = dir_ / "system_bus_socket";
    // `policy` goes in as it stands, so it must be complete policy elements, or the daemon will
    // not take the file.
    auto config = dir_.write("bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
{}
</busconfig>
)", socket.string(), policy));
    // Without --nofork the daemon could move to another process, and the signals sent by pause,
    // resume and the destructor would miss it.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
        std::map<std::string, std::string>{});
    if (!daemon_->wait_for("unix:", std::chrono::seconds(10))) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon_->stderr_text());
    }
    // Only valid after the wait above; at() throws if no line has been printed.
    address_ = daemon_->stdout_lines().at(0);
}

// Changes the environment of the whole process, replacing an earlier value, so call it before the
// code under test connects.
void PrivateBus::export_address() const { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1); }

// The stopped daemon keeps its socket open but answers nothing, so clients see a bus that hangs
// and not one that is gone.
void PrivateBus::pause() const { daemon_->send_signal(SIGSTOP); }

void PrivateBus::resume() const { daemon_->send_signal(SIGCONT); }

PrivateBus::~PrivateBus() {
    const char* current = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Unset only while it still holds our address, so that an address exported later by another
    // bus survives.
    if (current != nullptr && address_ == current) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    daemon_->send_signal(SIGCONT);  // a paused daemon would not act on SIGTERM
    daemon_->send_signal(SIGTERM);
    daemon_->wait_exit(std::chrono::seconds(5));
}

EventPeer::EventPeer(const std::vector<std::string>& argv) {
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{});
    process_->on_line([this](const std::string& line) {
        // Parses without exceptions; a line that is not JSON, such as stray output, is skipped.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        {
            std::lock_guard lock(mutex_);
            // Stores the index the event is about to get, so this must come before the push below:
            // with two events held, the next is filed as 2. The name must also be read before the
            // event is moved away.
            by_name_[event.value("event", "")].push_back(events_.size());
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    });
}

// `count` starts at 1 and includes events that came before the call. If the name is filed at
// indexes 0 and 3, count 2 gives events_[3]. A count of 0 never matches, so it waits out the limit
// and returns nothing.
std::optional<nlohmann::json> EventPeer::wait_event(std::string_view name, std::size_t count,
                                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, scaled(limit), [&] {
        auto named = by_name_.find(name);
        if (named == by_name_.end() || count == 0 || named->second.size() < count) return false;
        found = events_[named->second[count - 1]];
        return true;
    });
    return found;
}

std::vector<nlohmann::json> EventPeer::events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // An empty name means every event, in order of arrival.
    if (name.empty()) return events_;
    std::vector<nlohmann::json> out;
    if (auto named = by_name_.find(name); named != by_name_.end()) {
        for (auto at : named->second) out.push_back(events_[at]);
    }
    return out;
}

void EventPeer::stop() {
    process_->send_signal(SIGTERM);
    process_->wait_exit(std::chrono::seconds(5));
}

BluezStandIn::BluezStandIn(const PrivateBus& bus, std::vector<std::string> arguments)
    : EventPeer([&] {
          // Built in a lambda because the base class starts the process before this constructor's
          // body runs.
          std::vector<std::string> argv = {"/usr/bin/python3", TARVANE_SOURCE_DIR "/tests/support/bluez_standin.py",
                                           "--address", bus.address()};
          argv.insert(argv.end(), arguments.begin(), arguments.end());
          return argv;
      }()) {
    if (!wait_event("ready")) throw std::runtime_error("BlueZ stand-in did not start: " + process().stderr_text());
}

CloudPeer::CloudPeer(const std::string& ca_cert, const std::string& ca_key, const std::string& server_cert,
                     const std::string& server_key, std::vector<std::string> arguments)
    : EventPeer([&] {
          std::vector<std::string> argv = {"/usr/bin/python3", TARVANE_SOURCE_DIR "/tests/support/cloud_peer.py",
                                           "--cert", server_cert, "--key", server_key, "--ca", ca_cert,
                                           "--ca-key", ca_key, "--host", "127.0.0.1", "--port", "0"};
          argv.insert(argv.end(), arguments.begin(), arguments.end());
          return argv;
      }()) {
    auto listening = wait_event("listening");
    if (!listening) throw std::runtime_error("cloud peer did not start: " + process().stderr_text());
    // The command line asks for port 0, so the real port is known only from this event.
    port_ = (*listening)["port"].get<std::uint16_t>();
}

// Two lower-case digits for each byte, zero-padded: 0x0a, 0xff gives "0aff".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace tarvane_embed::testing
