#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include <map>

#include <csignal>
#include <ctime>

#include <fmt/format.h>

#include "sink/sink.hpp"
#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/private_bus.hpp"
#include "support/rtu_slave.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/utc_time.hpp"

namespace tarvane_embed {
namespace {

using namespace std::chrono_literals;
using testing::frame_time;
using testing::utc_seconds;

constexpr const char* device_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The binary against a libmodbus slave on a pty and the loopback cloud peer, with no bus at all:
// the agent runs with the cloud sink alone.
class CloudAgentTest : public ::testing::Test {
protected:
    // slave_ takes a path from dir_ and peer_ takes its credentials from pki_, so those two
    // members must be declared first.
    CloudAgentTest()
        : slave_(dir_ / "ttyFIELD"),
          peer_(pki_.ca_cert().string(), pki_.ca_key().string(), pki_.server_cert().string(),
                pki_.server_key().string()) {
        slave_.set_register(0, 0x4366);  // meter.voltage, float32 big-endian: 230.5
        slave_.set_register(1, 0x8000);
        slave_.set_register(2, 3);  // meter.status
    }

    testing::AgentProcess start(std::uint64_t interval_ms = 100, std::string cloud_extra = "",
                               std::string log_filter = "", std::map<std::string, std::string> more_env = {}) {
        testing::AgentConfig config;
        config.serial_port = slave_.path().string();
        config.interval_ms = interval_ms;
        config.extra = std::move(cloud_extra);
        config.device_id = device_id;
        config.cloud_port = peer_.port();
        config.ca_cert = pki_.ca_cert().string();
        config.client_cert = pki_.client_cert().string();
        config.client_key = pki_.client_key().string();
        dir_.write("xdg/tarvane-embed/config.toml", config.toml());
        std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                                               {"SPDLOG_LEVEL", log_filter}};
        env.merge(more_env);
        return testing::AgentProcess(TARVANE_BINARY, env);
    }

    // Only the time stamp between prefix and suffix may vary. The comparison is on text, so the
    // key order and the spelling of 3.0 and 230.5 count too.
    static bool is_telemetry_of_served_values(const std::string& text) {
        return text.starts_with(R"({"type":"telemetry","ts":")") &&
               text.ends_with(R"(Z","channels":{"meter.status":3.0,"meter.voltage":230.5}})");
    }

    testing::TempDir dir_;
    testing::TestPki pki_;
    testing::RtuSlave slave_;
    testing::CloudPeer peer_;
};

TEST_F(CloudAgentTest, FramesArriveAsExactTextOverMutualTls) {
    auto agent = start();
    auto connected = peer_.wait_event("connected");
    // The lambda gathers the agent's cloud lines for the failure message and runs only when the
    // assertion fails.
    ASSERT_TRUE(connected) << agent.stderr_text() << [&] {
        std::string all;
        for (auto& l : agent.stdout_lines()) if (l.find("cloud") != std::string::npos) all += l + "\n";
        return all;
    }() << peer_.process().stderr_text();
    EXPECT_EQ((*connected)["client_cn"], device_id);
    ASSERT_TRUE(peer_.wait_event("text", 3));
    for (const auto& text : peer_.events("text")) {
        EXPECT_TRUE(is_telemetry_of_served_values(text["data"])) << text["data"];
    }
    EXPECT_EQ(agent.matching({"ERROR", "failed to start BLE sink; continuing with cloud only"}).size(), 1u);
    EXPECT_EQ(agent.matching({"INFO", "cloud ws connected",
                              fmt::format("uri=wss://localhost:{}/devices/telemetry/stream", peer_.port())}).size(), 1u);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
    EXPECT_EQ(agent.matching({"cloud ws shutdown: aborting driver task"}).size(), 1u);
}

TEST_F(CloudAgentTest, ServerMessagesAreLoggedAndTheConnectionStays) {
    auto agent = start();
    ASSERT_TRUE(peer_.wait_event("connected")) << agent.stderr_text();
    // The adjacent literals join into a single command line. The update id is sent in upper case
    // and expected in lower case in the log, and the absent file_size is expected as "none".
    peer_.command(R"(send-text latest {"type":"ota_command","update_id":"00112233-4455-6677-8899-AABBCCDDEEFF",)"
                  R"("firmware_version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","version":"2.0 beta",)"
                  R"("file_url":"https://x/fw.bin","file_hash":"sha256:ab"})");
    ASSERT_TRUE(agent.wait_for("ota command received"));
    EXPECT_EQ(agent.matching({"INFO", "ota command received (install not yet implemented)",
                              "update_id=00112233-4455-6677-8899-aabbccddeeff",
                              "firmware_version_id=67e55044-10b1-426f-9247-bb680e5fe0c8", "version=\"2.0 beta\"",
                              "file_url=https://x/fw.bin", "file_hash=sha256:ab", "file_size=none"}).size(), 1u);
    peer_.command("send-text latest not json at all");
    ASSERT_TRUE(agent.wait_for("cloud ws: unparseable server frame"));
    EXPECT_EQ(agent.matching({"WARN", "cloud ws: unparseable server frame", "frame=\"not json at all\""}).size(), 1u);
    peer_.command("send-binary latest 4");
    ASSERT_TRUE(agent.wait_for("cloud ws: unexpected binary frame, ignoring"));
    // The count is taken after the last odd message, so two further texts show that telemetry
    // still flows; a single "connected" event shows that it does so on the original connection.
    auto texts = peer_.events("text").size();
    ASSERT_TRUE(peer_.wait_event("text", texts + 2));
    EXPECT_EQ(peer_.events("connected").size(), 1u);
}

TEST_F(CloudAgentTest, ServerCloseLeadsToAnImmediateReconnectWithoutLosingAFrame) {
    auto agent = start();
    ASSERT_TRUE(peer_.wait_event("connected")) << agent.stderr_text();
    ASSERT_TRUE(peer_.wait_event("text", 2));
    peer_.command("close latest");
    ASSERT_TRUE(agent.wait_for("cloud ws: server closed connection"));
    ASSERT_TRUE(peer_.wait_event("connected", 2));
    auto texts = peer_.events("text").size();
    ASSERT_TRUE(peer_.wait_event("text", texts + 2));
    // The driver noticed the closed connection through its reader, not through a failed send.
    auto send_failures = agent.matching({"cloud ws send failed; reconnecting"});
    EXPECT_EQ(send_failures.size(), 0u) << (send_failures.empty() ? "" : send_failures.front());
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// After the server's close frame nothing more is written on that connection: frames that come
// while the server lingers (reading nothing, the link still up) wait and go on the next one.
TEST_F(CloudAgentTest, FramesAfterTheServersCloseFrameWaitForTheNextConnection) {
    auto agent = start();
    ASSERT_TRUE(peer_.wait_event("connected")) << agent.stderr_text();
    ASSERT_TRUE(peer_.wait_event("text", 3));
    peer_.command("close-linger latest 1.5");
    ASSERT_TRUE(peer_.wait_event("closed_lingering"));
    ASSERT_TRUE(peer_.wait_event("connected", 2, 20s)) << agent.stderr_text();
    auto texts = peer_.events("text").size();
    ASSERT_TRUE(peer_.wait_event("text", texts + 3));
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
    // Samples come every 0.1 s; one written just before the close frame arrived may be lost with
    // the connection, the others not.
    auto frames = peer_.events("text");
    for (std::size_t i = 1; i < frames.size(); ++i) {
        auto gap = frame_time(frames[i]["data"]) - frame_time(frames[i - 1]["data"]);
        EXPECT_GT(gap, 0.0) << i;
        EXPECT_LT(gap, 0.35) << "frames lost between " << frames[i - 1]["data"] << " and " << frames[i]["data"];
    }
    auto send_failures = agent.matching({"cloud ws send failed; reconnecting"});
    EXPECT_EQ(send_failures.size(), 0u) << (send_failures.empty() ? "" : send_failures.front());
}

// A gateway without a real-time clock boots at 1970 and is set by the network minutes later. No
// frame leaves stamped 1970: frames wait while the clock is not set (and the connect failures say
// the clock is the cause), and once it is set every frame arrives, in order, with a time worked
// out from when it was taken.
TEST_F(CloudAgentTest, NoFrameLeavesWithATimeFromAClockNotYetSet) {
#ifdef TARVANE_TEST_EMULATOR
    GTEST_SKIP() << "the clock shim is loaded into the emulator, not the agent";
#endif
    auto shift_file = dir_.write("clock-shift", "0");
    const auto now = std::chrono::system_clock::now();
    const auto back_to_1970 = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 3600;
    dir_.write("clock-shift", std::to_string(-back_to_1970));
    // Under AddressSanitizer the shim comes first in the library list, where the sanitizer's own
    // runtime expects to be; the shim allocates nothing, so the order does not matter here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    std::map<std::string, std::string> env{{"LD_PRELOAD", TARVANE_CLOCK_SHIFT},
                                           {"TARVANE_CLOCK_SHIFT_FILE", shift_file.string()},
                                           {"ASAN_OPTIONS", asan_options}};
    auto agent = start(100, "", "", env);
    ASSERT_TRUE(agent.wait_for("the system clock is not set; cloud frames wait until it is", 20s)) << agent.stderr_text();
    ASSERT_TRUE(agent.wait_for("cloud ws connect failed; retrying", 20s));
    EXPECT_NE(agent.matching({"cloud ws connect failed; retrying"}).at(0).find("clock=\"not set"), std::string::npos)
        << agent.matching({"cloud ws connect failed; retrying"}).at(0);
    ASSERT_TRUE(agent.wait_for("poll tick seq=10", 20s));
    auto seconds = [](std::chrono::system_clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
    const double started = seconds(now), set_at = seconds(std::chrono::system_clock::now());
    dir_.write("clock-shift", "0");  // the network sets the clock
    ASSERT_TRUE(agent.wait_for("the system clock is set; waiting cloud frames re-stamped", 20s));
    ASSERT_TRUE(peer_.wait_event("text", 15, 30s)) << agent.stderr_text();
    auto texts = peer_.events("text");
    double previous = 0;
    for (const auto& text : texts) {
        double ts = frame_time(text["data"].get<std::string>());
        EXPECT_GT(ts, started - 60) << text["data"] << ": stamped by a clock not yet set";
        EXPECT_LT(ts, set_at + 60) << text["data"];
        EXPECT_GE(ts, previous) << "out of order";
        previous = ts;
    }
    // The first frames are those of the first ticks, before the clock was set.
    EXPECT_LT(frame_time(texts.front()["data"].get<std::string>()), set_at - 0.5);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

TEST_F(CloudAgentTest, RefusedUpgradeIsRetriedWithBackOff) {
    peer_.command("refuse on");
    auto agent = start();
    ASSERT_TRUE(peer_.wait_event("refused", 2)) << agent.stderr_text();
    auto failures = agent.matching({"WARN", "cloud ws connect failed; retrying"});
    ASSERT_GE(failures.size(), 1u);
    EXPECT_NE(failures[0].find("backoff_secs=1"), std::string::npos) << failures[0];
    // What the server said comes with it.
    EXPECT_NE(failures[0].find("status=403 reason=\"telemetry stream refused\""), std::string::npos) << failures[0];
    peer_.command("refuse off");
    ASSERT_TRUE(peer_.wait_event("connected", 1, 20s));
}

// Front ends add long fields to every answer. Heads up to 16 KiB are read, a 101's and a refusal's
// alike; a longer one is the parser's to refuse.
TEST_F(CloudAgentTest, LongAnswerHeadsUpTo16KiBAreAccepted) {
    peer_.command("head-padding 15500");
    ASSERT_TRUE(peer_.wait_event("head_padding_set"));
    auto agent = start();
    ASSERT_TRUE(peer_.wait_event("connected")) << agent.stderr_text();
    ASSERT_TRUE(peer_.wait_event("text", 2));
    EXPECT_TRUE(is_telemetry_of_served_values(peer_.events("text").back()["data"]));

    struct Row {
        int padding;
        bool refuse;
        const char* expect;  // in the connect WARN; nullptr: connects
    };
    const Row rows[] = {
        {9000, false, nullptr},
        {16000, false, nullptr},
        {15500, true, "status=403 reason=\"telemetry stream refused\""},
        {20000, false, "error=\"header limit exceeded\""},
    };
    auto answer_with = [&](int padding, bool refuse) {
        auto set = peer_.events("refuse_set").size();
        peer_.command(fmt::format("head-padding {}", padding));
        peer_.command(refuse ? "refuse on" : "refuse off");
        return peer_.wait_event("refuse_set", set + 1).has_value();
    };
    std::size_t connected = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.padding);
        auto failures = agent.matching({"WARN", "cloud ws connect failed; retrying"}).size();
        ASSERT_TRUE(answer_with(row.padding, row.refuse));
        peer_.command("drop latest");
        if (row.expect != nullptr) {
            ASSERT_TRUE(agent.wait_for("cloud ws connect failed; retrying", 20s, failures + 1)) << agent.stderr_text();
            auto lines = agent.matching({"WARN", "cloud ws connect failed; retrying"});
            EXPECT_NE(lines.back().find(row.expect), std::string::npos) << lines.back();
            // A status goes into the line only when the wire carried one that refused.
            if (!row.refuse) {
                EXPECT_EQ(lines.back().find("status="), std::string::npos) << lines.back();
            }
            ASSERT_TRUE(answer_with(0, false));
        }
        ASSERT_TRUE(peer_.wait_event("connected", ++connected, 20s)) << agent.stderr_text();
        auto texts = peer_.events("text").size();
        ASSERT_TRUE(peer_.wait_event("text", texts + 1));
    }
}

// Sampling every 20 ms fills 64 places in about 1.3 s. The log filter raises the cloud sink to
// debug, because the drop message this test waits for is logged at that level.
TEST_F(CloudAgentTest, SmallQueueHoldsSixtyFourFramesWhileTheServerIsAwayAndDropsTheRest) {
    peer_.command("refuse on");
    auto agent = start(20, "queue_capacity = 10\n", "info,tarvane_embed::sink::cloud=debug");
    // Sixty-four samples fill the queue (10 is raised to 64); the next ones are dropped.
    ASSERT_TRUE(agent.wait_for("cloud ws send queue full; dropping sample", 30s, 3)) << agent.stderr_text();
    auto drops = agent.matching({"DEBUG", "cloud ws send queue full; dropping sample", "error=\"no available capacity\""});
    ASSERT_GE(drops.size(), 3u);
    EXPECT_EQ(peer_.events("text").size(), 0u);
    peer_.command("refuse off");
    ASSERT_TRUE(peer_.wait_event("connected", 1, 30s)) << agent.stderr_text();
    // 64 queued frames plus two sampled afterwards. If the queue held fewer, one of the first 64
    // would be younger than the first drop; if it held more, frame 64 would be older.
    ASSERT_TRUE(peer_.wait_event("text", 66));
    auto texts = peer_.events("text");
    double first_drop = utc_seconds(drops.front());
    // The queued frames arrive first, in order, all sampled before the queue overflowed ...
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_LT(frame_time(texts[i]["data"]), first_drop) << i;
        if (i > 0) {
            EXPECT_LT(frame_time(texts[i - 1]["data"]), frame_time(texts[i]["data"])) << i;
        }
    }
    // ... and the next frame was sampled after the overflow: what came in between was dropped.
    EXPECT_GT(frame_time(texts[64]["data"]), first_drop);
    // The two frames after the gap must be in order as well, which shows that sampling resumed
    // normally.
    EXPECT_LT(frame_time(texts[64]["data"]), frame_time(texts[65]["data"]));
}

// A spool across SIGKILLs: killed while it spills, the next run sends every frame the first one
// spilled up to its last commit (a second apart); killed while it replays, the next run sends the
// rest, again only those sent in the last second before the kill (deletes are committed a second
// apart). Frames arrive in the order they
// were made.
TEST_F(CloudAgentTest, SpooledFramesSurviveAKillWhileSpillingAndWhileReplaying) {
    const std::string spool = "spool_dir = \"" + (dir_ / "spool").string() + "\"\n";
    peer_.command("refuse on");
    ASSERT_TRUE(peer_.wait_event("refuse_set"));
    double killed_spilling = 0;
    std::size_t spilled = 0, last_second = 0;
    {
        auto agent = start(20, spool);
        ASSERT_TRUE(agent.wait_for("cloud ws connect failed; retrying", 30s));
        const auto before = agent.matching({"sample:"}).size();
        ASSERT_TRUE(agent.wait_for("sample:", 60s, before + 200));
        agent.send_signal(SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
        auto samples = agent.matching({"sample:"});
        spilled = samples.size() - before;
        killed_spilling = utc_seconds(agent.stdout_lines().back());
        // Commits are a second apart: what came in during the last one may be lost to the kill.
        for (const auto& line : samples) last_second += utc_seconds(line) > killed_spilling - 1.2;
    }
    peer_.command("refuse off");
    ASSERT_TRUE(peer_.wait_event("refuse_set", 2));
    double killed_replaying = 0;
    {
        auto agent = start(1000, spool);
        ASSERT_TRUE(peer_.wait_event("text", 50, 30s));
        agent.send_signal(SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
        killed_replaying = peer_.events("text").back().value("wall", 0.0);
    }
    const double third_start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto agent = start(1000, spool);
    // The spool goes before live frames: once a frame of this run arrives, the spool is empty.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto texts = peer_.events("text");
        if (!texts.empty() && frame_time(texts.back().value("data", std::string())) > third_start) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no live frame of the last run";
        peer_.wait_event("text", texts.size() + 1, 1s);
    }
    // Every frame of the first run, up to its kill, has arrived; the only ones seen twice came
    // within the last second and a half before the second kill.
    std::map<double, int> seen;
    std::map<double, double> first_arrival;
    double previous = 0;
    std::size_t from_first_run = 0, out_of_order = 0;
    for (const auto& event : peer_.events("text")) {
        const double ts = frame_time(event.value("data", std::string()));
        if (ts <= killed_spilling) ++from_first_run;
        if (++seen[ts] == 1) {
            first_arrival[ts] = event.value("wall", 0.0);
            if (ts < previous) ++out_of_order;
            previous = std::max(previous, ts);
        } else {
            EXPECT_GT(first_arrival[ts], killed_replaying - 1.5) << "a duplicate from before the last saved position";
        }
    }
    std::size_t unique_first = 0;
    for (const auto& [ts, count] : seen) unique_first += ts <= killed_spilling;
    // A sample is logged before it reaches the spool: the kill may find up to a channel's worth of
    // them waiting for the cloud sink, one more in hand, and the last second's not yet committed.
    EXPECT_GE(unique_first + sink::sample_channel_capacity + 1 + last_second, spilled)
        << "every frame spilled before the last commit arrives";
    EXPECT_LT(last_second, spilled / 2) << "the allowance is a second, not the run";
    EXPECT_EQ(out_of_order, 0u);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// Acknowledged delivery across a SIGKILL: killed while nothing it sent was acknowledged, the next
// run sends it all again, and every sample reaches the store once, in the order of its id; only
// the last second before the kill (not yet committed to the spool) may be missing.
TEST_F(CloudAgentTest, AcknowledgedFramesSurviveAKillWhileUnacknowledged) {
    const std::string keys = "spool_dir = \"" + (dir_ / "spool").string() + "\"\nacknowledged = true\n";
    peer_.command("ack ignore");
    ASSERT_TRUE(peer_.wait_event("ack_set"));
    double killed = 0;
    std::size_t made = 0, last_second = 0;
    std::vector<double> samples;
    {
        auto agent = start(20, keys);
        ASSERT_TRUE(peer_.wait_event("text", 200, 60s));
        agent.send_signal(SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
        killed = utc_seconds(agent.stdout_lines().back());
        for (const auto& line : agent.matching({"sample:"})) {
            ++made;
            last_second += utc_seconds(line) > killed - 1.2;
        }
    }
    const auto first_run = peer_.events("text");
    ASSERT_FALSE(first_run.empty());
    EXPECT_TRUE(first_run.front().contains("id")) << first_run.front().dump();
    peer_.command("ack on");
    ASSERT_TRUE(peer_.wait_event("ack_set", 2));
    const double second_start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto agent = start(1000, keys);
    // What the second run sent, once per id (as the store keeps it), until a live frame is there.
    std::vector<std::pair<std::int64_t, double>> stored;
    const int first_conn = first_run.back()["conn"].get<int>();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::map<std::int64_t, double> by_id;
        for (const auto& event : peer_.events("text")) {
            if (event.contains("id") && event["conn"].get<int>() > first_conn) {
                by_id.emplace(event["id"].get<std::int64_t>(), frame_time(event.value("data", std::string())));
            }
        }
        stored.assign(by_id.begin(), by_id.end());
        if (!stored.empty() && stored.back().second > second_start) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no live frame of the second run";
        peer_.wait_event("text", peer_.events("text").size() + 1, 1s);
    }
    std::map<double, int> copies;
    std::size_t from_first = 0, out_of_order = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        ++copies[stored[i].second];
        from_first += stored[i].second <= killed;
        if (i > 0 && stored[i].second < stored[i - 1].second) ++out_of_order;
    }
    for (const auto& [ts, count] : copies) EXPECT_EQ(count, 1) << "sent twice: " << ts;
    EXPECT_EQ(out_of_order, 0u);
    // A sample is logged before it reaches the cloud sink: up to a channel's worth of them, and
    // one in hand, may be lost to the kill with the last second's.
    EXPECT_GE(from_first + sink::sample_channel_capacity + 1 + last_second, made) << "what was not acknowledged comes again";
    EXPECT_LT(last_second, made / 2);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// One HTTP/1.1 request on loopback, the whole answer (the server closes after it); empty when
// nothing could be read within the socket's time limit.
std::string http_get(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        auto request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// The metrics endpoint while the agent polls: the page is valid exposition text (promtool's own
// check), it counts the slave's exchanges, and anything but the page is refused.
TEST_F(CloudAgentTest, TheMetricsPageIsServedWhileTheAgentPolls) {
    auto agent = start(50, "[metrics]\nlisten = \"127.0.0.1:0\"\n");
    ASSERT_TRUE(agent.wait_for("metrics endpoint listening", 30s));
    auto line = agent.matching({"metrics endpoint listening"}).front();
    auto at = line.find("address=127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    auto port = static_cast<std::uint16_t>(std::stoul(line.substr(at + 18)));
    ASSERT_TRUE(agent.wait_for("sample:", 30s, 5)) << agent.stderr_text();
    ASSERT_TRUE(peer_.wait_event("text", 2, 30s)) << "connected and sending";

    auto page = http_get(port, "/metrics");
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    auto body = page.substr(page.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("tarvane_slave_requests_total{slave=\"1\",name=\"meter\"} "), std::string::npos) << body;
    EXPECT_EQ(body.find("tarvane_slave_requests_total{slave=\"1\",name=\"meter\"} 0\n"), std::string::npos)
        << "the exchanges are counted";
    EXPECT_NE(body.find("tarvane_poll_cycle_seconds_count "), std::string::npos);
    EXPECT_NE(body.find("tarvane_sink_samples_dropped_total{sink=\"cloud\"} 0\n"), std::string::npos) << body;
    EXPECT_NE(body.find("tarvane_sink_publish_failures_total{sink=\"cloud\"} 0\n"), std::string::npos);
    EXPECT_NE(body.find("tarvane_cloud_connected 1\n"), std::string::npos);
    EXPECT_NE(body.find("\ntarvane_cloud_queue_frames "), std::string::npos);
    EXPECT_NE(body.find("tarvane_cloud_connection_attempts_total{result=\"connected\"} 1\n"), std::string::npos);
    auto expiry = body.find("\ntarvane_cloud_cert_expiry_seconds ");
    ASSERT_NE(expiry, std::string::npos);
    EXPECT_GT(std::stod(body.substr(expiry + 35)), 86400.0) << "the test certificate is valid for days";
    if (::access("/usr/bin/promtool", X_OK) == 0) {
        dir_.write("metrics.txt", body);
        auto command = fmt::format("/usr/bin/promtool check metrics < {} 2>&1", (dir_ / "metrics.txt").string());
        FILE* check = ::popen(command.c_str(), "r");
        ASSERT_NE(check, nullptr);
        std::string said;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, check) != nullptr) said += buffer;
        EXPECT_EQ(::pclose(check), 0) << said;
    } else {
        ADD_FAILURE() << "promtool is missing: scripts/setup installs it (package prometheus)";
    }
    EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(http_get(port, "/metrics", "POST").starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

}  // namespace
}  // namespace tarvane_embed
