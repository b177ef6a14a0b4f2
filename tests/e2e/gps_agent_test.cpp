/*
 * Runs the agent binary against a pseudo-terminal GPS receiver and a loopback peer and checks
 * which position the telemetry frames carry. `start` writes the configuration and launches the
 * process; `channels` then waits for a frame by its number and returns the channel map inside it.
 * Log lines tell a test when the agent has opened the port, taken a fix or lost the receiver, so
 * the waits on them must stay ahead of the checks that rely on that state.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/gps_pty.hpp"
#include "support/private_bus.hpp"
#include "support/rtu_slave.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace tarvane_embed {
namespace {

using namespace std::chrono_literals;

constexpr const char* reference_line = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

// The binary with a Modbus slave and a GPS receiver on two ptys and the loopback cloud peer; no
// bus, so the cloud sink is the only output.
class GpsAgentTest : public ::testing::Test {
protected:
    GpsAgentTest()
        : slave_(dir_ / "ttyFIELD"),
          gps_(dir_ / "ttyGPS"),
          peer_(pki_.ca_cert().string(), pki_.ca_key().string(), pki_.server_cert().string(),
                pki_.server_key().string()) {
        slave_.set_register(2, 3);  // meter.status
    }

    testing::AgentProcess start(bool gps_enabled) {
        testing::AgentConfig config;
        config.serial_port = slave_.path().string();
        config.interval_ms = 100;
        config.cloud_port = peer_.port();
        config.ca_cert = pki_.ca_cert().string();
        config.client_cert = pki_.client_cert().string();
        config.client_key = pki_.client_key().string();
        config.extra = fmt::format("[gps]\nenabled = {}\nport = \"{}\"\nbaud_rate = 4800\n", gps_enabled,
                                   gps_.path().string());
        dir_.write("xdg/tarvane-embed/config.toml", config.toml());
        return testing::AgentProcess(TARVANE_BINARY, {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                                                      {"SPDLOG_LEVEL", "info,tarvane_embed::gps=debug"}});
    }

    // The channels of the `n`-th telemetry frame (1-based), once it has arrived.
    std::optional<nlohmann::json> channels(std::size_t n) {
        // No frame in time gives nullopt; a frame without the expected JSON throws, which also
        // fails the test.
        auto text = peer_.wait_event("text", n);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(text->at("data").get<std::string>()).at("channels");
    }

    // Declaration order matters: the slave, the receiver and the peer take paths from `dir_` and
    // `pki_` in their constructors, so those two come first and are destroyed last.
    testing::TempDir dir_;
    testing::TestPki pki_;
    testing::RtuSlave slave_;
    testing::GpsPty gps_;
    testing::CloudPeer peer_;
};

TEST_F(GpsAgentTest, FixTravelsInCloudFramesAndOutlivesTheReceiver) {
    auto agent = start(true);
    ASSERT_TRUE(agent.wait_for("gps serial port opened")) << agent.stderr_text();
    EXPECT_EQ(gps_.opens(), 1u);
    EXPECT_EQ(agent.matching({"INFO", "tarvane_embed::gps", "starting gps reader",
                              "port=" + gps_.path().string(), "baud=4800"}).size(), 1u);
    ASSERT_TRUE(peer_.wait_event("text"));
    // Until the receiver has a fix the frames carry no position.
    EXPECT_FALSE(channels(1)->contains("gps.lat"));

    // Sent after frame 1 has been checked, so the fix cannot race the check that no position is
    // there yet.
    gps_.send(reference_line);
    ASSERT_TRUE(agent.wait_for("gps fix"));
    // Frames sampled before the fix may still be on their way; the first one with a position
    // follows them.
    std::size_t first = 1;
    std::optional<nlohmann::json> frame;
    // `first` keeps the number of the first frame with a position for the loop further down. If 99
    // frames pass without one, the assertion after the loop fails.
    for (; first < 100; ++first) {
        frame = channels(first);
        ASSERT_TRUE(frame);
        if (frame->contains("gps.lat")) break;
    }
    ASSERT_TRUE(frame->contains("gps.lat"));
    EXPECT_NEAR(frame->at("gps.lat").get<double>(), 48.1173, 1e-9);
    EXPECT_NEAR(frame->at("gps.lon").get<double>(), 11.0 + 31.0 / 60.0, 1e-9);
    EXPECT_EQ(frame->at("gps.alt"), 545.4);
    EXPECT_EQ(frame->at("gps.quality"), 1.0);
    EXPECT_EQ(frame->at("meter.status"), 3.0);

    // Unplugged: the end of input, then failed reopens; the samples keep the last fix.
    gps_.unplug();
    ASSERT_TRUE(agent.wait_for("gps serial EOF"));
    ASSERT_TRUE(agent.wait_for("gps serial open failed, retrying in 5s", 20s));
    // Counted right after the first failure, well inside the 5 s pause, so a second attempt has
    // not been logged yet.
    EXPECT_EQ(agent.matching({"WARN", "tarvane_embed::gps", "gps serial open failed, retrying in 5s",
                              "error=\"failed to open gps serial port: No such file or directory\""}).size(), 1u);
    // With 12 frames received this waits for frame 14: the range then reaches past the failed
    // reopen, even if one frame was in transit.
    std::size_t after = peer_.events("text").size() + 2;
    ASSERT_TRUE(channels(after));
    for (std::size_t n = first; n <= after; ++n) {
        auto kept = channels(n);
        EXPECT_NEAR(kept->at("gps.lat").get<double>(), 48.1173, 1e-9) << n;
        EXPECT_EQ(kept->at("gps.alt"), 545.4) << n;
        EXPECT_EQ(kept->at("gps.quality"), 1.0) << n;
    }

    // The reader waiting on its port does not hold up an orderly stop.
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

TEST_F(GpsAgentTest, DisabledReaderOpensNoPortAndFramesCarryNoPosition) {
    // Sent before the agent starts, so a reader that ran in spite of the setting would have had a
    // sentence to work on.
    gps_.send(reference_line);
    auto agent = start(false);
    ASSERT_TRUE(peer_.wait_event("text", 5)) << agent.stderr_text();
    for (const auto& text : peer_.events("text")) {
        EXPECT_EQ(text.at("data").get<std::string>().find("gps."), std::string::npos) << text;
    }
    EXPECT_TRUE(agent.matching({"tarvane_embed::gps"}).empty());
    EXPECT_EQ(gps_.opens(), 0u);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

TEST_F(GpsAgentTest, SimulatorFeedsAMovingFix) {
    // Frees the configured path, which the simulator then takes over through `--link`.
    gps_.unplug();
    testing::ChildProcess simulator({TARVANE_SOURCE_DIR "/tools/gga-sim", "--link", gps_.path().string(), "--rate", "20",
                                     "--lat", "-33.8568", "--lon", "151.2153", "--speed", "30", "--quality", "2"},
                                    {});
    ASSERT_TRUE(simulator.wait_for("/dev/pts/")) << simulator.stderr_text();
    auto agent = start(true);
    ASSERT_TRUE(agent.wait_for("gps fix")) << simulator.stderr_text();
    std::set<double> latitudes;
    std::size_t n = peer_.events("text").size() + 1;
    // Frames sampled before the first fix are skipped but still count towards the limit of 200.
    // Three different latitudes show that later sentences replace earlier ones.
    for (; latitudes.size() < 3 && n < 200; ++n) {
        auto frame = channels(n);
        ASSERT_TRUE(frame) << agent.stderr_text();
        if (!frame->contains("gps.lat")) continue;
        double lat = frame->at("gps.lat");
        double lon = frame->at("gps.lon");
        EXPECT_NEAR(lat, -33.8568, 0.05);
        EXPECT_NEAR(lon, 151.2153, 0.05);
        EXPECT_EQ(frame->at("gps.quality"), 2.0);
        latitudes.insert(lat);
    }
    EXPECT_EQ(latitudes.size(), 3u);
}

}  // namespace
}  // namespace tarvane_embed
