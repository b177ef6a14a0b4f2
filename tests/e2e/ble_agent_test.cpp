#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "sink/ble/gatt.hpp"
#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/notify_socket.hpp"
#include "support/private_bus.hpp"
#include "support/rtu_slave.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed {
namespace {

using namespace std::chrono_literals;
using testing::hex;

// The binary against a libmodbus slave on a pty and the BlueZ stand-in on a private bus.
class BleAgentTest : public ::testing::Test {
protected:
    BleAgentTest() : slave_(dir_ / "ttyFIELD"), standin_(bus_) {
        // Register 0 holds the high word: 0x43668000 has exponent 134, so 2^7, and fraction
        // 1.80078125, and 128 * 1.80078125 = 230.5. The value is exact in binary, so the tests can
        // compare it without a tolerance.
        slave_.set_register(0, 0x4366);  // meter.voltage, float32 big-endian: 230.5
        slave_.set_register(1, 0x8000);
        slave_.set_register(2, 3);       // meter.status
    }

    // The port is a parameter so that a test can name a device that does not exist. The
    // configuration must be on disk before the process is created, because the agent finds it
    // through XDG_CONFIG_HOME.
    testing::AgentProcess start(const std::string& port) {
        auto ca = dir_.write("pki/ca.pem", "x");
        auto cert = dir_.write("pki/client.pem", "x");
        auto key = dir_.write("pki/client.key", "x");
        testing::AgentConfig config;
        config.serial_port = port;
        config.ca_cert = ca.string();
        config.client_cert = cert.string();
        config.client_key = key.string();
        config.extra = "[ble]\ncompany_id = 65535\n";
        dir_.write("xdg/tarvane-embed/config.toml", config.toml());
        // The bus address points the agent at the private bus, which keeps the host's own BlueZ
        // out of the test.
        return testing::AgentProcess(TARVANE_BINARY, {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                                      {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()},
                                                      {"SPDLOG_LEVEL", ""}});
    }

    // Reads the first four bytes as a little-endian number by going from the last of them to the
    // first: "2c010000" gives 0, 0, 1, then 0x012c = 300. The text needs at least eight hex
    // digits.
    static std::uint32_t seq_of(const std::string& value_hex) {
        std::uint32_t seq = 0;
        for (int i = 3; i >= 0; --i) seq = (seq << 8) | std::stoul(value_hex.substr(2 * i, 2), nullptr, 16);
        return seq;
    }

    // Uses the agent's own encoder, so a match shows that the right readings arrived, not that the
    // byte layout is right.
    static std::string expected_value(std::uint32_t seq, std::vector<SensorReading> readings) {
        Sample sample;
        sample.seq = seq;
        sample.readings = std::move(readings);
        return hex(sink::ble::encode_telemetry(sample));
    }

    testing::TempDir dir_;
    testing::RtuSlave slave_;
    testing::PrivateBus bus_;
    testing::BluezStandIn standin_;
};

TEST_F(BleAgentTest, SamplesReachGattAndAdvertisementsThenShutdownIsOrderly) {
    auto agent = start(slave_.path().string());
    ASSERT_TRUE(standin_.wait_event("register_application")) << agent.stderr_text();
    standin_.command("start-notify");
    ASSERT_TRUE(agent.wait_for("seq=3 count=2")) << agent.stderr_text();

    auto first = agent.matching({"INFO tarvane_embed::poll: sample: ["});
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first[0].find("sample: [0:meter.voltage=230.5000, 1:meter.status=3.0000] seq=1 count=2"), std::string::npos)
        << first[0];

    std::vector<SensorReading> served = {{"meter.voltage", 0, 230.5, ReadingStatus::ok()},
                                         {"meter.status", 1, 3.0, ReadingStatus::ok()}};
    auto note = standin_.wait_event("notification");
    ASSERT_TRUE(note);
    std::string notified = (*note)["value"];
    // The tick that gets notified is not known beforehand, so the sequence number is taken from
    // the value itself; the comparison then tests the remaining bytes.
    EXPECT_EQ(notified, expected_value(seq_of(notified), served));
    standin_.command("read");
    auto read = standin_.wait_event("read_value");
    ASSERT_TRUE(read);
    std::string value = (*read)["value"];
    EXPECT_EQ(value, expected_value(seq_of(value), served));

    // A replacement is registered before the old advertisement goes, so two withdrawals while
    // running imply at least three registrations, the minimum required further down.
    ASSERT_TRUE(standin_.wait_event("unregister_advertisement", 2));
    // Two quick interrupts still give one orderly shutdown.
    agent.send_signal(SIGINT);
    agent.send_signal(SIGINT);
    ASSERT_EQ(agent.wait_exit(30s), 0) << agent.stderr_text();

    std::vector<std::string> order;
    const char* expected[] = {"received shutdown signal",
                              "poll: shutdown signal received, exiting loop",
                              "sink channel closed; running shutdown",
                              "ble shutdown: dropping advert handle",
                              "ble shutdown: advert handle dropped",
                              "sink shutdown complete",
                              "sink task exited",
                              "poll: all sinks drained",
                              "tarvane-embed stopped cleanly"};
    // Collects the markers in the order they were logged, so one comparison catches a missing, a
    // repeated and a misplaced step.
    for (const auto& line : agent.stdout_lines()) {
        for (const char* m : expected) {
            if (line.find(m) != std::string::npos) order.push_back(m);
        }
    }
    EXPECT_EQ(order, std::vector<std::string>(std::begin(expected), std::end(expected)));
    EXPECT_EQ(agent.matching({"received shutdown signal"}).size(), 1u);

    // Every advertisement was accepted before the one before it was withdrawn, and the last one
    // was withdrawn exactly once, on the way out (the application goes last).
    ASSERT_TRUE(standin_.wait_event("unregister_application"));
    auto registered = standin_.events("register_advertisement");
    ASSERT_GE(registered.size(), 3u);
    auto last_path = registered.back()["path"];
    ASSERT_TRUE(standin_.wait_event("unregister_advertisement", registered.size()));
    auto withdrawn = standin_.events("unregister_advertisement");
    EXPECT_EQ(withdrawn.size(), registered.size());
    // Stops one short because the last advertisement has no successor. With three, number 0 must
    // go after 1 was registered, and 1 after 2.
    for (std::size_t i = 0; i + 1 < registered.size(); ++i) {
        auto it = std::find_if(withdrawn.begin(), withdrawn.end(),
                               [&](const nlohmann::json& w) { return w["path"] == registered[i]["path"]; });
        ASSERT_NE(it, withdrawn.end());
        EXPECT_LT(registered[i + 1]["t"].get<double>(), (*it)["t"].get<double>());
    }
    EXPECT_EQ(std::count_if(withdrawn.begin(), withdrawn.end(), [&](const nlohmann::json& w) { return w["path"] == last_path; }),
              1);
}

TEST_F(BleAgentTest, AbsentSerialPortGivesSerialErrorSamplesOverBle) {
    auto agent = start((dir_ / "ttyMISSING").string());
    ASSERT_TRUE(standin_.wait_event("register_application")) << agent.stderr_text();
    ASSERT_TRUE(agent.wait_for("ble publish seq=3", 15s)) << agent.stderr_text();
    EXPECT_EQ(agent.matching({"sample: ["}).size(), 0u);
    // Three published samples need three ticks, each with its own failed open: the port is tried
    // again every tick.
    EXPECT_GE(agent.matching({"poll tick", "modbus_open=false"}).size(), 3u);
    EXPECT_GE(agent.matching({"ERROR", "serial open failed; emitting error sample", "error=\"failed to open serial port\""}).size(), 3u);
    // Neither reading has a value, so there is nothing to add up, yet both are still counted.
    EXPECT_FALSE(agent.matching({"ble publish seq=1 sum=-0 count=2"}).empty());

    standin_.command("read");
    auto read = standin_.wait_event("read_value");
    ASSERT_TRUE(read);
    std::string value = (*read)["value"];
    // The agent's own error text differs from "x", so the values match only if the encoding leaves
    // the message out.
    std::vector<SensorReading> failed = {{"meter.voltage", 0, std::nullopt, ReadingStatus::serial_error("x")},
                                         {"meter.status", 1, std::nullopt, ReadingStatus::serial_error("x")}};
    EXPECT_EQ(value, expected_value(seq_of(value), failed));
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// An org.bluez that takes the calls and never answers them: the agent's start-up waits within its
// own limits (minutes), and the service manager hears long before its 90 s start-up limit that the
// agent is alive and what it waits for.
TEST(BleAgentStartUpTest, HungBluezKeepsTheServiceManagerWaiting) {
    testing::TempDir dir;
    testing::PrivateBus bus;
    testing::BluezStandIn standin(bus, {"--ignore-application"});
    // The socket has to exist before the agent starts, or its first message would have nowhere to
    // go.
    testing::NotifySocket manager(dir / "notify.sock");
    testing::AgentConfig config;
    config.serial_port = (dir / "ttyNone").string();
    config.ca_cert = dir.write("pki/ca.pem", "x").string();
    config.client_cert = dir.write("pki/client.pem", "x").string();
    config.client_key = dir.write("pki/client.key", "x").string();
    config.extra = "[ble]\ncompany_id = 65535\n";
    dir.write("xdg/tarvane-embed/config.toml", config.toml());
    testing::AgentProcess agent(TARVANE_BINARY, {{"XDG_CONFIG_HOME", (dir / "xdg").string()},
                                                 {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                                                 {"NOTIFY_SOCKET", manager.path().string()},
                                                 {"SPDLOG_LEVEL", ""}});
    ASSERT_TRUE(standin.wait_event("register_application_ignored"));
    ASSERT_TRUE(manager.wait_for("EXTEND_TIMEOUT_USEC=", 30s)) << agent.stderr_text();
    // The time is in microseconds, so 30000000 asks for 30 s more. Checking the front message
    // makes this the very first thing the manager hears.
    EXPECT_EQ(manager.messages.front(),
              "EXTEND_TIMEOUT_USEC=30000000\nSTATUS=starting: waiting for the system bus and BlueZ (BLE sink)");
    // Readiness must not be reported while the registration is still unanswered.
    EXPECT_EQ(manager.count("READY=1"), 0u);
}

}  // namespace
}  // namespace tarvane_embed
