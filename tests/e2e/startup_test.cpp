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
#include "support/rtu_slave.hpp"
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

// A datagram socket in the role of the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("notify socket");
        }
    }
    ~NotifySocket() { ::close(fd_); }
    const std::filesystem::path& path() const { return path_; }

    // Collects messages until one contains `needle`, at most `limit`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& m : messages) {
                if (m.find(needle) != std::string::npos) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }
    std::size_t count(std::string_view needle) const {
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(needle) != std::string::npos;
        }));
    }

    std::vector<std::string> messages;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

TEST_F(StartupTest, ConfigurationFaultsAreReportedOnStandardErrorWithStatusOne) {
    struct Case {
        std::optional<std::string> file;
        std::string report_prefix;
        bool exact;
    };
    const Case cases[] = {
        {std::nullopt,
         "Error: failed to read config file: " + config_path() + "\n\nCaused by:\n    No such file or directory\n", true},
        {"[serial\n", "Error: failed to parse config file\n\nCaused by:\n    TOML parse error at line 1", false},
        {"", "Error: failed to parse config file\n\nCaused by:\n    missing required key `serial`\n", true},
        {"port", "Error: failed to parse config file\n\nCaused by:\n", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(config_path());
        if (c.file) dir_.write("xdg/tarvane-embed/config.toml", *c.file);
        auto agent = start();
        ASSERT_EQ(agent.wait_exit(10s), 1);
        if (c.exact) {
            EXPECT_EQ(agent.stderr_text(), c.report_prefix);
        } else {
            EXPECT_TRUE(agent.stderr_text().starts_with(c.report_prefix)) << agent.stderr_text();
        }
        auto lines = agent.stdout_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" INFO tarvane_embed: tarvane-embed starting version=0.1.0"), std::string::npos)
            << lines[0];
    }
}

TEST_F(StartupTest, ValidationFailureNamesTheFirstBrokenRule) {
    auto text = valid_config();
    auto at = text.find("host = \"localhost\"");
    dir_.write("xdg/tarvane-embed/config.toml", text.replace(at, 18, "host = \"\""));
    auto agent = start();
    ASSERT_EQ(agent.wait_exit(10s), 1);
    EXPECT_EQ(agent.stderr_text(), "Error: cloud.host must not be empty\n");
    EXPECT_EQ(agent.matching({"config loaded"}).size(), 0u);
}

TEST_F(StartupTest, WithoutAnySinkTheAgentStopsWithStatusOne) {
    dir_.write("xdg/tarvane-embed/config.toml", valid_config());
    auto agent = start();
    ASSERT_EQ(agent.wait_exit(30s), 1);
    EXPECT_EQ(agent.stderr_text(), "Error: both sinks failed to start\n");
    EXPECT_EQ(agent.matching({"ERROR tarvane_embed::poll: failed to start BLE sink; continuing with cloud only",
                              "error=\"open BlueZ session: connect to the system bus: "}).size(), 1u);
    EXPECT_EQ(agent.matching({"ERROR tarvane_embed: poll loop exited with error error=\"both sinks failed to start\""}).size(), 1u);
    EXPECT_EQ(agent.matching({"poll tick"}).size(), 0u);
    EXPECT_EQ(agent.matching({"opening serial port"}).size(), 0u);
    auto lines = agent.matching({"config loaded"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(fmt::format("config loaded port={} baud=38400 slaves=1 interval_ms=1000 cloud=localhost",
                                        (dir_ / "ttyNone").string())),
              std::string::npos)
        << lines[0];
}

// Run as an unprivileged user whose number of processes and threads is capped, the agent either
// gets every thread it needs or fails at once with the runtime error; it never hangs or aborts,
// whatever the cap.
TEST_F(StartupTest, UnderAnyThreadLimitTheAgentRunsWholeOrFailsAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user under a process limit";
    constexpr uid_t nobody = 65534;
    write_cloud_only_config();

    for (rlim_t limit = 1; limit <= 12; ++limit) {
        auto agent = testing::AgentProcess(TARVANE_BINARY, agent_env(), [limit] {
                                               rlimit cap{limit, limit};
                                               ::setrlimit(RLIMIT_NPROC, &cap);
                                               ::setgroups(0, nullptr);
                                               if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
                                           });
        if (agent.wait_for("cloud ws connect failed; retrying", 10s)) {
            agent.send_signal(SIGTERM);
            EXPECT_EQ(agent.wait_exit(30s), 0) << "limit " << limit << "\n" << agent.stderr_text();
            continue;
        }
        auto status = agent.wait_exit(10s);
        ASSERT_TRUE(status) << "limit " << limit << ": neither running nor ended";
        EXPECT_EQ(*status, 1) << "limit " << limit << "\n" << agent.stderr_text();
        EXPECT_EQ(agent.stderr_text(), "Failed building the Runtime\n") << "limit " << limit;
    }
}

TEST_F(StartupTest, ServiceManagerHearsReadinessWatchdogStatusAndTheStop) {
    write_cloud_only_config(/*interval_ms=*/1000);
    NotifySocket manager(dir_ / "notify.sock");
    auto agent = testing::AgentProcess(
        TARVANE_BINARY, agent_env({{"NOTIFY_SOCKET", manager.path().string()}, {"WATCHDOG_USEC", "400000"}}));
    ASSERT_TRUE(manager.wait_for("READY=1", 15s));
    EXPECT_EQ(manager.messages.front().substr(0, 7), "READY=1");
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 2, sinks cloud", 15s));
    // Between ticks a second apart the watchdog is fed every 200 ms: more feeds than cycles.
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 3,", 15s));
    EXPECT_GT(manager.count("WATCHDOG=1"), manager.count("STATUS=cycle"));
    EXPECT_EQ(manager.count("STOPPING=1"), 0u);

    agent.send_signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 15s));
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

TEST_F(StartupTest, WatchdogPeriodMeantForAnotherProcessIsNotFed) {
    write_cloud_only_config(/*interval_ms=*/100);
    NotifySocket manager(dir_ / "notify.sock");
    auto agent = testing::AgentProcess(TARVANE_BINARY, agent_env({{"NOTIFY_SOCKET", manager.path().string()},
                                                                  {"WATCHDOG_USEC", "400000"},
                                                                  {"WATCHDOG_PID", "1"}}));
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 3,", 15s));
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
