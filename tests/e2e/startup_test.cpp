#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/notify_socket.hpp"
#include "support/rtu_slave.hpp"
#include "support/tcp_slave.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace tarvane_embed {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
protected:
    // The agent's environment: the test's configuration directory, no bus, the default log filter;
    // `extra` adds to it.
    std::map<std::string, std::string> agent_env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env{
            {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
            {"HOME", dir_.path().string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
            {"SPDLOG_LEVEL", ""}};
        for (auto& [name, value] : extra) env[name] = std::move(value);
        return env;
    }

    testing::AgentProcess start() { return testing::AgentProcess(TARVANE_BINARY, agent_env()); }

    // Returns the text without writing it, so a test can alter it first; the credential files are
    // written. Their content is no PEM, so they pass a check for presence but cannot be loaded as
    // credentials.
    std::string valid_config() const {
        auto ca = dir_.write("pki/ca.pem", "x");
        auto cert = dir_.write("pki/client.pem", "x");
        auto key = dir_.write("pki/client.key", "x");
        testing::AgentConfig config;
        config.serial_port = (dir_ / "ttyNone").string();
        config.baud_rate = 38400;
        config.timeout_ms = 100;
        config.interval_ms = 1000;
        config.ca_cert = ca.string();
        config.client_cert = cert.string();
        config.client_key = key.string();
        return config.toml();
    }

    std::string config_path() const { return (dir_ / "xdg/tarvane-embed/config.toml").string(); }

    // Credentials that load and an endpoint where nothing listens: the cloud sink starts, its
    // driver resolves, fails to connect and backs off; there is no bus, so the BLE sink does not
    // start. Every file is readable by any user.
    void write_cloud_only_config(std::uint64_t interval_ms = 1000,
                                 const std::function<void(testing::AgentConfig&)>& adjust = {}) {
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        testing::AgentConfig config;
        config.serial_port = (dir_ / "ttyNone").string();
        config.interval_ms = interval_ms;
        if (adjust) adjust(config);
        config.cloud_port = 1;
        auto copy = [&](const std::filesystem::path& from, const char* to) {
            std::filesystem::create_directories((dir_ / to).parent_path());
            std::filesystem::copy_file(from, dir_ / to, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(dir_ / to, std::filesystem::perms(0644));
            return (dir_ / to).string();
        };
        config.ca_cert = copy(pki_.ca_cert(), "pki/ca.pem");
        config.client_cert = copy(pki_.client_cert(), "pki/client.pem");
        config.client_key = copy(pki_.client_key(), "pki/client.key");
        dir_.write("xdg/tarvane-embed/config.toml", config.toml());
        for (const auto* sub : {"pki", "xdg", "xdg/tarvane-embed"}) {
            std::filesystem::permissions(dir_ / sub, std::filesystem::perms(0755));
        }
        std::filesystem::permissions(config_path(), std::filesystem::perms(0644));
    }

    testing::TestPki pki_{"12345678-9abc-4def-8123-456789abcdef"};

    testing::TempDir dir_;
};

using testing::NotifySocket;

// A slave on Modbus TCP (a holding register and a coil) beside the one on the serial line, end to
// end: the binary reads both in each cycle and says every value.
TEST_F(StartupTest, ReadsASlaveOverModbusTcpBesideTheSerialLine) {
    testing::RtuSlave serial(dir_ / "ttyRTU");
    serial.set_register(0, 0x4366);  // 230.0
    serial.set_register(1, 0x0000);
    serial.set_register(2, 3);
    testing::TcpSlave tcp;
    write_cloud_only_config(200, [&](testing::AgentConfig& config) {
        config.serial_port = serial.path().string();
        config.slaves += fmt::format(R"([[slaves]]
id = 3
name = "energy"
link = "tcp://127.0.0.1:{}"
[[slaves.registers]]
address = 5
name = "power"
data_type = "uint16"
[[slaves.registers]]
address = 4
name = "relay"
register_type = "coil"
data_type = "bit"
)",
                                     tcp.port());
    });
    auto agent = start();
    ASSERT_TRUE(agent.wait_for("sample: [0:meter.voltage=230.0000, 1:meter.status=3.0000, 2:energy.power=1004.0000, "
                               "3:energy.relay=1.0000]",
                               20s))
        << agent.stderr_text();
    EXPECT_EQ(agent.matching({"modbus link connected", fmt::format("link=tcp://127.0.0.1:{}", tcp.port())}).size(), 1u);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(StartupTest, ServiceManagerHearsReadinessWatchdogStatusAndTheStop) {
    write_cloud_only_config(/*interval_ms=*/1000);
    NotifySocket manager(dir_ / "notify.sock");
    // 400000 microseconds are 400 ms; feeding at half that period gives the 200 ms used below.
    auto agent = testing::AgentProcess(
        TARVANE_BINARY, agent_env({{"NOTIFY_SOCKET", manager.path().string()}, {"WATCHDOG_USEC", "400000"}}));
    ASSERT_TRUE(manager.wait_for("READY=1", 15s));
    // Compares the first seven characters because one datagram may carry further lines after the
    // readiness.
    EXPECT_EQ(manager.messages.front().substr(0, 7), "READY=1");
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 2, sinks cloud", 15s));
    // Between ticks a second apart the watchdog is fed every 200 ms: more feeds than cycles.
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 3,", 15s));
    // Three cycles a second apart span about 2 s, enough for some ten feeds against three status
    // messages. Feeding once per cycle would fail here.
    EXPECT_GT(manager.count("WATCHDOG=1"), manager.count("STATUS=cycle"));
    EXPECT_EQ(manager.count("STOPPING=1"), 0u);

    agent.send_signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 15s));
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// The service takes no arguments: any argument gets a short usage and status 2, and nothing
// starts (a --help typed by hand must not become a second master on the line); --version prints
// the version.
TEST_F(StartupTest, ArgumentsAreRefusedButTheVersion) {
    write_cloud_only_config();
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"-h"}, {"run"},
                                                     {"--version", "extra"}}) {
        testing::AgentProcess agent(TARVANE_BINARY, arguments, agent_env());
        EXPECT_EQ(agent.wait_exit(30s), 2) << arguments[0];
        EXPECT_TRUE(agent.stderr_text().starts_with("usage: tarvane-embed\n")) << agent.stderr_text();
        EXPECT_TRUE(agent.stdout_lines().empty()) << agent.stdout_lines().front();
    }
    testing::AgentProcess version(TARVANE_BINARY, {"--version"}, agent_env());
    EXPECT_EQ(version.wait_exit(30s), 0);
    EXPECT_EQ(version.stdout_lines(), std::vector<std::string>{"tarvane-embed 0.1.0"});
}

// A hang-up stops the agent in order, as SIGTERM does, and says so.
TEST_F(StartupTest, HangUpIsAnOrderlyStop) {
    write_cloud_only_config(/*interval_ms=*/200);
    NotifySocket manager(dir_ / "notify.sock");
    auto agent = testing::AgentProcess(TARVANE_BINARY, agent_env({{"NOTIFY_SOCKET", manager.path().string()}}));
    ASSERT_TRUE(manager.wait_for("READY=1", 15s));
    agent.send_signal(SIGHUP);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 15s));
    EXPECT_EQ(agent.wait_exit(30s), 0);
    EXPECT_EQ(agent.matching({"INFO", "received SIGHUP; stopping"}).size(), 1u);
    EXPECT_EQ(agent.matching({"INFO", "tarvane-embed stopped cleanly"}).size(), 1u);
}

TEST_F(StartupTest, WatchdogPeriodMeantForAnotherProcessIsNotFed) {
    write_cloud_only_config(/*interval_ms=*/100);
    NotifySocket manager(dir_ / "notify.sock");
    auto agent = testing::AgentProcess(TARVANE_BINARY, agent_env({{"NOTIFY_SOCKET", manager.path().string()},
                                                                  {"WATCHDOG_USEC", "400000"},
                                                                  {"WATCHDOG_PID", "1"}}));
    ASSERT_TRUE(manager.wait_for("STATUS=cycle ", 15s, 3));
    EXPECT_EQ(manager.count("WATCHDOG=1"), 0u);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// The link's log lines are held briefly to be written together; a request whose answer takes
// long must still show at once, so that a process killed while it waits (by a watchdog, say) has
// logged what it was waiting on.
TEST_F(StartupTest, RequestLineIsWrittenBeforeALongWaitForItsAnswer) {
    testing::RtuSlave slave(dir_ / "ttyRTU");
    slave.set_silent(2);  // the status register at address 3 never answers
    write_cloud_only_config(1000, [&](testing::AgentConfig& config) {
        config.serial_port = slave.path().string();
        config.timeout_ms = 120'000;
    });
    // Only the link's lines, so that no other line carries the held ones out.
    auto agent = testing::AgentProcess(TARVANE_BINARY, agent_env({{"SPDLOG_LEVEL", "error,tarvane_embed::modbus=info"}}));
    // Well before the time-out ends.
    ASSERT_TRUE(agent.wait_for("read register name=status", 15s));
    agent.send_signal(SIGKILL);
    agent.wait_exit(30s);
    EXPECT_EQ(agent.matching({"register response", "address=3"}).size(), 0u);
}

}  // namespace
}  // namespace tarvane_embed
