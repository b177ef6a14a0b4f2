#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace tarvane_embed {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
protected:
    testing::AgentProcess start() {
        return testing::AgentProcess(TARVANE_BINARY,
                                     {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                      {"HOME", dir_.path().string()},
                                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                                      {"SPDLOG_LEVEL", ""}});
    }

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

    testing::TempDir dir_;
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
    testing::TestPki pki("12345678-9abc-4def-8123-456789abcdef");
    // Everything the agent reads must be readable by that user.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    testing::AgentConfig config;
    config.serial_port = (dir_ / "ttyNone").string();
    config.interval_ms = 1000;
    config.cloud_port = 1;  // nothing listens there: the driver resolves, fails to connect and backs off
    auto copy = [&](const std::filesystem::path& from, const char* to) {
        std::filesystem::create_directories((dir_ / to).parent_path());
        std::filesystem::copy_file(from, dir_ / to);
        return (dir_ / to).string();
    };
    config.ca_cert = copy(pki.ca_cert(), "pki/ca.pem");
    config.client_cert = copy(pki.client_cert(), "pki/client.pem");
    config.client_key = copy(pki.client_key(), "pki/client.key");
    dir_.write("xdg/tarvane-embed/config.toml", config.toml());
    for (const auto* sub : {"pki", "xdg", "xdg/tarvane-embed"}) {
        std::filesystem::permissions(dir_ / sub, std::filesystem::perms(0755));
    }
    for (const auto* file : {"pki/ca.pem", "pki/client.pem", "pki/client.key", "xdg/tarvane-embed/config.toml"}) {
        std::filesystem::permissions(dir_ / file, std::filesystem::perms(0644));
    }

    for (rlim_t limit = 1; limit <= 12; ++limit) {
        auto agent = testing::AgentProcess(TARVANE_BINARY,
                                           {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                            {"HOME", dir_.path().string()},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                                            {"SPDLOG_LEVEL", ""}},
                                           [limit] {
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

}  // namespace
}  // namespace tarvane_embed
