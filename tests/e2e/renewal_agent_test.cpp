#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "sink/cloud/renew/exchange.hpp"
#include "sink/cloud/tls.hpp"
#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/private_bus.hpp"
#include "support/rtu_slave.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_seams.hpp"
#include "support/utc_time.hpp"

namespace tarvane_embed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Given both to the test PKI and to the agent's configuration, so that the two agree on one
// device.
constexpr const char* device_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A failed read gives a marker text with the error instead of throwing, so the cause appears in
// the message of the comparison that fails.
std::string slurp(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : "<unreadable: " + text.error().full_text() + ">";
}

// The binary with a device certificate past the middle of its validity, its credential files in a
// directory of their own, a libmodbus slave on a pty, and the cloud peer signing renewals.
class RenewalAgentTest : public ::testing::Test {
protected:
    RenewalAgentTest() : slave_(dir_ / "ttyFIELD") {
        slave_.set_register(0, 0x4366);
        slave_.set_register(1, 0x8000);
        slave_.set_register(2, 3);
        // Certificate times have whole seconds, hence the rounding down. The validity runs from 48
        // h ago to 24 h ahead, 72 h in all; its middle was at 36 h, so the certificate is 12 h
        // past it and a renewal is due as soon as the agent starts.
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        pki_.issue_client("aging", now - 48h, now + 24h);
        old_serial_ = serial_of(pki_.dir() / "aging.pem");
        fs::create_directories(dir_ / "creds");
        // Needs `creds` to exist, since copying a file does not create its directory.
        reset_credentials();
    }

    // Puts the original set back over whatever a renewal has written. Tests that loop over several
    // peers call it at the top of each round; otherwise the second round would start with a fresh
    // certificate and no renewal would be due.
    void reset_credentials() {
        auto copy = [](const fs::path& from, const std::string& to) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        };
        copy(pki_.dir() / "aging.pem", cloud().client_cert);
        copy(pki_.key_of("aging"), cloud().client_key);
        copy(pki_.ca_cert(), cloud().ca_cert);
    }

    // The peer issues renewals from the test authority; its own certificate comes from that
    // authority directly, or from the intermediate below it (sent with the intermediate).
    testing::CloudPeer& start_peer(const std::string& mode, std::vector<std::string> extra = {},
                                   bool intermediate_server = false) {
        extra.insert(extra.begin(), {"--renew-mode", mode});
        auto cert = intermediate_server ? pki_.intermediate_server_chain() : pki_.server_cert();
        auto key = intermediate_server ? pki_.intermediate_server_key() : pki_.server_key();
        // The old peer goes before the new one is built, so event counts start again from zero. A
        // reference returned by an earlier call is dead from here on, which is why the loops fetch
        // a new one in each round.
        peer_.reset();
        peer_ = std::make_unique<testing::CloudPeer>(pki_.ca_cert().string(), pki_.ca_key().string(), cert.string(),
                                                     key.string(), extra);
        return *peer_;
    }

    // Built anew on each call, so it follows a change of the file names or of the peer. Before the
    // first `start_peer` the port is a filler: the callers at that point use the paths alone.
    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.host = "localhost";
        c.port = peer_ ? peer_->port() : 8443;
        c.client_cert = (dir_ / "creds" / cert_name_).string();
        c.client_key = (dir_ / "creds" / key_name_).string();
        c.ca_cert = (dir_ / "creds" / "ca.pem").string();
        return c;
    }

    testing::AgentProcess start(std::map<std::string, std::string> env = {}, std::string cloud_extra = "") {
        testing::AgentConfig config;
        config.extra = std::move(cloud_extra);
        config.serial_port = slave_.path().string();
        config.interval_ms = 200;
        config.device_id = device_id;
        config.cloud_port = peer_->port();
        config.ca_cert = cloud().ca_cert;
        config.client_cert = cloud().client_cert;
        config.client_key = cloud().client_key;
        dir_.write("xdg/tarvane-embed/config.toml", config.toml());
        env["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
        return testing::AgentProcess(TARVANE_BINARY, env);
    }

    // The serial number as the peer reports it (upper-case hex).
    std::string serial_of(const fs::path& cert) const {
        // The redirection writes `serial.txt` into the PKI directory, from where it is read back.
        // Output such as `serial=0A1B` with a line end becomes `0A1B`. openssl skips a private key
        // that stands before the certificate, so the combined device file works here too.
        pki_.run(fmt::format("openssl x509 -noout -serial -in '{}' > serial.txt", cert.string()));
        auto text = slurp(pki_.dir() / "serial.txt");
        if (text.starts_with("serial=")) text.erase(0, 7);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // With renewals forbidden, a new start connects (the peer's `nth` connection) with the
    // certificate of serial `serial`, and stops cleanly.
    void restart_connects_with(const std::string& serial, std::size_t nth) {
        // The order matters: the peer must have confirmed the new mode before the agent starts, or
        // the agent could still renew and connect with a certificate that was not on disk before.
        // `nth` counts connections to the same peer, so it is 2 after one earlier run.
        peer_->command("renew-mode forbidden");
        ASSERT_TRUE(peer_->wait_event("renew_mode_set"));
        auto agent = start();
        auto connected = peer_->wait_event("connected", nth, 30s);
        ASSERT_TRUE(connected) << why(agent);
        EXPECT_EQ((*connected)["client_serial"], serial);
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0);
    }

    // Both output streams of the agent, for the message of a failed assertion.
    static std::string why(const testing::AgentProcess& agent) {
        std::string all;
        for (const auto& line : agent.stdout_lines()) all += line + "\n";
        return all + agent.stderr_text();
    }

    testing::TempDir dir_;
    testing::TestPki pki_{device_id};
    testing::RtuSlave slave_;
    // Empty until `start_peer` runs; each call there replaces it.
    std::unique_ptr<testing::CloudPeer> peer_;
    std::string old_serial_;
    std::string cert_name_ = "client.pem", key_name_ = "client.key";
};

TEST_F(RenewalAgentTest, RenewsBeforeItsFirstConnectionAndConnectsWithTheNewCertificate) {
    for (std::string mode : {"ok", "chunked"}) {
        reset_credentials();
        auto& peer = start_peer(mode);
        auto agent = start();
        auto renewed = peer.wait_event("renewed", 1, 30s);
        ASSERT_TRUE(renewed) << mode << "\n" << why(agent);
        // The first connection is the renewed identity's trial before it is kept.
        auto connected = peer.wait_event("connected", 2, 30s);
        ASSERT_TRUE(connected) << mode << "\n" << why(agent);
        EXPECT_EQ((*connected)["client_serial"], (*renewed)["serial"]) << "the first connection already uses it";
        EXPECT_NE((*renewed)["serial"], old_serial_);
        ASSERT_TRUE(peer.wait_event("text", 2));

        EXPECT_EQ(agent.matching({"INFO", "device cert renewed",
                                  "not_before=" + (*renewed)["not_before"].get<std::string>(),
                                  "not_after=" + (*renewed)["not_after"].get<std::string>(), "renew_after="})
                      .size(),
                  1u)
            << mode << "\n" << why(agent);
        auto c = cloud();
        EXPECT_EQ(serial_of(c.client_cert), (*renewed)["serial"]);
        EXPECT_EQ(slurp(c.ca_cert), slurp(pki_.ca_cert())) << "the chain, joined";
        struct stat info{};
        ASSERT_EQ(::stat(c.client_key.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(sink::cloud::build_tls_config(c)) << "key and certificate belong together";

        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0);
    }
}

// With a spool, a renewal that holds the driver (an endpoint that takes its time) does not keep
// samples in memory: after a second they go to the spool, and a SIGKILL then loses only about that
// second and the last one before the kill; the next start sends the rest.
TEST_F(RenewalAgentTest, SamplesWaitOnDiskWhileASlowRenewalHoldsTheDriver) {
    auto& peer = start_peer("slow");
    const std::string spool = "spool_dir = \"" + (dir_ / "spool").string() + "\"\n";
    auto agent = start({}, spool);
    ASSERT_TRUE(peer.wait_event("renew_request", 1, 30s)) << why(agent);
    // Three seconds of samples (one every 0.2 s) while the renewal waits.
    auto before = agent.matching({"INFO", "sample:"}).size();
    ASSERT_TRUE(agent.wait_for("sample:", 30s, before + 15)) << why(agent);
    agent.send_signal(SIGKILL);
    agent.wait_exit(30s);
    auto samples = agent.matching({"INFO", "sample:"}).size();

    peer.command("renew-mode forbidden");
    ASSERT_TRUE(peer.wait_event("renew_mode_set"));
    auto again = start({}, spool);
    ASSERT_TRUE(again.wait_for("cloud spool found frames to send", 30s)) << why(again);
    auto found = again.matching({"cloud spool found frames to send"}).front();
    auto at = found.find("frames=");
    ASSERT_NE(at, std::string::npos) << found;
    auto kept = std::stoul(found.substr(at + 7));
    // The first second's samples (in the memory queue, before the spool took over), the last
    // second's (not yet committed) and the one in hand may be lost; the rest were on disk.
    EXPECT_GE(kept + 12, samples) << found;
    EXPECT_GT(kept, 0u) << found;
    ASSERT_TRUE(peer.wait_event("connected", 1, 30s)) << why(again);
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(30s), 0);
}

// A renewal that comes due on a live connection holds the driver; the server closes that
// connection meanwhile. Nothing is written into the closed connection: the frames sampled during
// the renewal wait and go out on the next connection, none lost.
TEST_F(RenewalAgentTest, ConnectionClosedDuringARenewalLosesNoFrame) {
    // Half of the validity is gone 8 s from now: the renewal comes due on the first connection.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    pki_.issue_client("halfway", now - 60s, now + 76s);
    fs::copy_file(pki_.dir() / "halfway.pem", cloud().client_cert, fs::copy_options::overwrite_existing);
    fs::copy_file(pki_.key_of("halfway"), cloud().client_key, fs::copy_options::overwrite_existing);
    auto& peer = start_peer("late", {"--late-renew-secs", "3"});
    auto agent = start();
    ASSERT_TRUE(peer.wait_event("connected", 1, 30s)) << why(agent);
    ASSERT_TRUE(peer.wait_event("renew_request", 1, 60s)) << why(agent);
    ASSERT_FALSE(peer.events("text").empty()) << "frames went out before the renewal";
    peer.command("close latest");
    ASSERT_TRUE(peer.wait_event("server_closed", 1, 30s)) << why(agent);
    ASSERT_TRUE(peer.wait_event("renewed", 1, 30s)) << why(agent);
    // The proof of the renewal is one connection; the next one carries the frames.
    const auto renewed_at = peer.events("renewed").front().value("wall", 0.0);
    ASSERT_TRUE(peer.wait_event("connected", 3, 30s)) << why(agent);
    for (;;) {
        auto texts = peer.events("text");
        if (!texts.empty() && texts.back().value("wall", 0.0) > renewed_at + 2) break;
        ASSERT_TRUE(peer.wait_event("text", texts.size() + 1, 30s)) << why(agent);
    }
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);

    EXPECT_TRUE(agent.matching({"cloud ws send failed"}).empty()) << why(agent);
    // Every sample logged from the first frame to the last but one has its frame (a frame's time
    // is the sample's, a little before the line's).
    std::vector<double> frames;
    for (const auto& text : peer.events("text")) frames.push_back(testing::frame_time(text.value("data", std::string())));
    std::size_t lost = 0;
    for (const auto& line : agent.matching({"INFO", "sample:"})) {
        const double logged = testing::utc_seconds(line);
        if (logged < frames.front() || logged > frames[frames.size() - 2] + 0.1) continue;
        const bool arrived = std::any_of(frames.begin(), frames.end(),
                                         [&](double at) { return at <= logged + 0.001 && at > logged - 0.1; });
        if (!arrived) ADD_FAILURE() << "no frame for " << line << " (lost " << ++lost << ")";
    }
}

TEST_F(RenewalAgentTest, RefusedRenewalLeavesTheFilesByteIdenticalAndTelemetryFlows) {
    auto& peer = start_peer("forbidden");
    const auto c = cloud();
    // Read before the agent starts; the same three files are read again in the same order once
    // frames flow, so index `i` means the same file in both arrays.
    const std::string before[] = {slurp(c.client_key), slurp(c.client_cert), slurp(c.ca_cert)};
    auto agent = start();
    ASSERT_TRUE(agent.wait_for("device cert renewal failed", 30s)) << why(agent);
    EXPECT_EQ(agent.matching({"WARN", "device cert renewal failed", "error=\"POST /devices/renew\""}).size(), 1u);
    auto connected = peer.wait_event("connected", 1, 30s);
    ASSERT_TRUE(connected) << why(agent);
    EXPECT_EQ((*connected)["client_serial"], old_serial_);
    ASSERT_TRUE(peer.wait_event("text", 2));
    const std::string after[] = {slurp(c.client_key), slurp(c.client_cert), slurp(c.ca_cert)};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]) << i;
    // The three configured files must be the whole content of the directory: a refused renewal may
    // leave no staged copy or marker behind.
    for (const auto& entry : fs::directory_iterator(dir_ / "creds")) {
        EXPECT_TRUE(entry.path().filename() == "client.pem" || entry.path().filename() == "client.key" ||
                    entry.path().filename() == "ca.pem")
            << entry.path();
    }
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

// The agent is killed at a step of replacing its credentials; the next start must find a whole
// set: the old one when the kill came before the new set was complete on disk, the new one after.
class RenewalCrashTest : public RenewalAgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenewalCrashTest, KilledDuringReplacementTheNextStartConnectsWithAWholeSet) {
    SEAMS_OR_SKIP();
    const std::string step = GetParam();
    const bool committed = step != "staged key" && step != "staged cert" && step != "staged ca";
    auto& peer = start_peer("ok");
    std::string new_serial;
    {
        auto agent = start({{"TARVANE_TEST_PAUSE_AT_RENEWAL_STEP", step}});
        ASSERT_TRUE(agent.wait_for("test seam: stopped at renewal step", 30s)) << why(agent);
        agent.send_signal(SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
        auto renewed = peer.wait_event("renewed");
        ASSERT_TRUE(renewed);
        new_serial = (*renewed)["serial"];
    }
    // The only connection so far is the new identity's trial before it was kept.
    const auto tried = peer.events("connected").size();
    EXPECT_EQ(tried, committed ? 1u : 0u);

    // The next start may not renew (so that what is on disk is what it connects with).
    peer.command("renew-mode forbidden");
    ASSERT_TRUE(peer.wait_event("renew_mode_set"));
    auto agent = start();
    auto connected = peer.wait_event("connected", tried + 1, 30s);
    ASSERT_TRUE(connected) << why(agent);
    EXPECT_EQ((*connected)["client_serial"], committed ? new_serial : old_serial_) << why(agent);
    EXPECT_EQ(serial_of(cloud().client_cert), committed ? new_serial : old_serial_);
    auto tls = sink::cloud::build_tls_config(cloud());
    EXPECT_TRUE(tls) << tls.error().full_text();
    const bool interrupted = committed && step != "done";
    EXPECT_EQ(agent.matching({"INFO", "interrupted cert renewal completed"}).size(), interrupted ? 1u : 0u)
        << why(agent);
    for (const auto& entry : fs::directory_iterator(dir_ / "creds")) {
        auto name = entry.path().filename().string();
        EXPECT_EQ(name.find(".replaced-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".renewal-commit"), std::string::npos) << name;
    }
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RenewalCrashTest,
                         ::testing::Values("staged key", "staged cert", "staged ca", "committed", "replaced key",
                                           "replaced cert", "replaced ca", "done"),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores, so `staged
                             // key` becomes `staged_key`.
                             std::string name = info.param;
                             for (auto& ch : name) ch = ch == ' ' ? '_' : ch;
                             return name;
                         });

// The only anchor in the CA file is the intermediate that issued the server's certificate: the
// WebSocket and the renewal connection both verify, and a renewal answer whose chain is that
// intermediate alone leaves a set that verifies the server again after a restart.
TEST_F(RenewalAgentTest, CaFileHoldingOnlyTheIntermediateConnectsAndRenews) {
    fs::copy_file(pki_.intermediate_ca_cert(), cloud().ca_cert, fs::copy_options::overwrite_existing);
    auto& peer = start_peer("ok", {"--ca-chain", pki_.intermediate_ca_cert().string()}, true);
    std::string new_serial;
    {
        auto agent = start();
        auto renewed = peer.wait_event("renewed", 1, 30s);
        ASSERT_TRUE(renewed) << why(agent);
        new_serial = (*renewed)["serial"];
        // The first connection is the renewed identity's trial before it is kept.
        auto connected = peer.wait_event("connected", 2, 30s);
        ASSERT_TRUE(connected) << why(agent);
        EXPECT_EQ((*connected)["client_serial"], new_serial);
        EXPECT_EQ(slurp(cloud().ca_cert), slurp(pki_.intermediate_ca_cert()));
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0);
    }
    restart_connects_with(new_serial, 3);
}

// An answer whose chain would hand server trust to another authority (or to nobody) is refused
// before any file changes; the agent goes on with its set, before and after a restart.
TEST_F(RenewalAgentTest, AnswerWithAChainThatDoesNotVerifyTheServerIsRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> peer_args;
    };
    const Case cases[] = {
        {"a foreign authority", {"--ca-chain", pki_.other_ca_cert().string()}},
        {"one empty string", {"--ca-chain-json", "[\"\"]"}},
    };
    for (const auto& c : cases) {
        reset_credentials();
        const auto files = cloud();
        auto& peer = start_peer("ok", c.peer_args);
        const std::string before[] = {slurp(files.client_key), slurp(files.client_cert), slurp(files.ca_cert)};
        // Both runs use one peer, so run 1 waits for connection 1 and run 2 for connection 2. The
        // second run shows that the refused answer left nothing for recovery at start-up to pick
        // up: it finds the old set, tries again and is refused again.
        for (int run = 1; run <= 2; ++run) {
            auto agent = start();
            ASSERT_TRUE(agent.wait_for("device cert renewal failed", 30s)) << c.what << "\n" << why(agent);
            // The error differs from that of a refused request: here the peer did answer, and the
            // agent turned the answer down when it was about to store it. The count covers this
            // process alone, so it is 1 in each run.
            EXPECT_EQ(agent.matching({"WARN", "device cert renewal failed", "error=\"persist renewed cert files\""}).size(),
                      1u);
            auto connected = peer.wait_event("connected", run, 30s);
            ASSERT_TRUE(connected) << c.what << "\n" << why(agent);
            EXPECT_EQ((*connected)["client_serial"], old_serial_) << c.what;
            const auto c2 = cloud();
            const std::string after[] = {slurp(c2.client_key), slurp(c2.client_cert), slurp(c2.ca_cert)};
            for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]) << c.what << ": file " << i;
            for (const auto& entry : fs::directory_iterator(dir_ / "creds")) {
                auto name = entry.path().filename();
                EXPECT_TRUE(name == "client.pem" || name == "client.key" || name == "ca.pem") << c.what << ": " << name;
            }
            agent.send_signal(SIGTERM);
            EXPECT_EQ(agent.wait_exit(30s), 0);
        }
    }
}

// The endpoint's renew_after is bounded: one in the past cannot make the agent renew back to back,
// one beyond the certificate's last tenth is brought forward. Frames flow meanwhile. One at the
// floor by the endpoint's own clock (a tenth of the validity from when it answered) is no news:
// the floor runs from when the request went, and rounding is not a warning.
TEST_F(RenewalAgentTest, RenewAfterOutsideItsBoundsIsClampedAndFramesKeepFlowing) {
    struct Case {
        const char* what;
        std::vector<std::string> peer_args;
        bool past;
        bool warned = true;
    };
    const Case cases[] = {
        {"an hour in the past", {"--renew-after-offset", "-3600"}, true},
        {"past the end of a five-minute certificate", {"--renew-validity-secs", "300", "--renew-after-offset", "3600"},
         false},
        {"at the floor by the endpoint's clock", {"--renew-validity-secs", "3600", "--renew-after-offset", "360"}, false,
         false},
    };
    for (const auto& c : cases) {
        reset_credentials();
        auto& peer = start_peer("ok", c.peer_args);
        auto agent = start();
        auto renewed = peer.wait_event("renewed", 1, 30s);
        ASSERT_TRUE(renewed) << c.what << "\n" << why(agent);
        ASSERT_TRUE(peer.wait_event("connected", 1, 30s)) << c.what << "\n" << why(agent);
        ASSERT_TRUE(peer.wait_event("text", 15, 30s)) << c.what << ": frames flow\n" << why(agent);
        EXPECT_EQ(peer.events("renew_request").size(), 1u) << c.what << ": no second renewal within the minute";
        auto clamped = agent.matching({"WARN", "device cert renew_after out of bounds; clamped", "renew_after=",
                                       "clamped_to="});
        ASSERT_EQ(clamped.size(), c.warned ? 1u : 0u) << c.what << "\n" << why(agent);
        if (!c.past && c.warned) {
            auto not_before = *sink::cloud::renew::parse_rfc3339((*renewed)["not_before"].get<std::string>());
            auto not_after = *sink::cloud::renew::parse_rfc3339((*renewed)["not_after"].get<std::string>());
            auto ceiling = not_after - (not_after - not_before) / 10;
            EXPECT_NE(clamped[0].find("clamped_to=" + sink::cloud::renew::format_instant(ceiling)), std::string::npos)
                << clamped[0];
        }
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0) << c.what;
    }
}

// Key and certificate in one device file: the renewal writes both into it (key first, mode 0600),
// and the restarted agent connects with the new certificate.
TEST_F(RenewalAgentTest, CombinedKeyAndCertificateFileIsRenewedWhole) {
    key_name_ = cert_name_ = "device.pem";
    dir_.write("creds/device.pem", slurp(pki_.key_of("aging")) + slurp(pki_.dir() / "aging.pem"));
    auto& peer = start_peer("ok");
    std::string new_serial;
    {
        auto agent = start();
        auto renewed = peer.wait_event("renewed", 1, 30s);
        ASSERT_TRUE(renewed) << why(agent);
        new_serial = (*renewed)["serial"];
        // The first connection is the renewed identity's trial before it is kept.
        auto connected = peer.wait_event("connected", 2, 30s);
        ASSERT_TRUE(connected) << why(agent);
        EXPECT_EQ((*connected)["client_serial"], new_serial);
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0);
    }
    const auto device = cloud().client_key;
    struct stat info{};
    ASSERT_EQ(::stat(device.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto text = slurp(device);
    EXPECT_LT(text.find("PRIVATE KEY-----"), text.find("BEGIN CERTIFICATE-----")) << text;
    EXPECT_EQ(serial_of(device), new_serial);

    restart_connects_with(new_serial, 3);
}

// Killed after the key was replaced; at the next start a rename fails. Either the old set comes
// back whole and connects, or the agent says the set is inconsistent and runs without the cloud;
// a later start without the fault completes the new set.
TEST_F(RenewalAgentTest, FailedRenameDuringStartUpRecovery) {
    SEAMS_OR_SKIP();
    auto& peer = start_peer("ok");
    auto kill_after_key = [&](std::size_t round) {
        peer.command("renew-mode ok");
        ASSERT_TRUE(peer.wait_event("renew_mode_set", round));
        auto agent = start({{"TARVANE_TEST_PAUSE_AT_RENEWAL_STEP", "replaced key"}});
        ASSERT_TRUE(agent.wait_for("test seam: stopped at renewal step", 30s)) << why(agent);
        agent.send_signal(SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
        peer.command("renew-mode forbidden");
        ASSERT_TRUE(peer.wait_event("renew_mode_set", round + 1));
    };

    // Each renewal's trial of the new identity is a connection of its own: connections are counted
    // from each start on.
    kill_after_key(1);
    {
        const auto before = peer.events("connected").size();
        auto agent = start({{"TARVANE_TEST_FAIL_RENAME", "client.pem"}});
        auto connected = peer.wait_event("connected", before + 1, 30s);
        ASSERT_TRUE(connected) << why(agent);
        EXPECT_EQ((*connected)["client_serial"], old_serial_);
        EXPECT_EQ(agent.matching({"WARN", "interrupted cert renewal rolled back"}).size(), 1u) << why(agent);
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0);
    }
    EXPECT_TRUE(sink::cloud::build_tls_config(cloud()));

    kill_after_key(3);
    auto new_serial = (*peer.wait_event("renewed", 2))["serial"].get<std::string>();
    {
        const auto before = peer.events("connected").size();
        auto agent = start({{"TARVANE_TEST_FAIL_RENAME", "client.pem,client.key"}});
        ASSERT_TRUE(agent.wait_for("failed to start cloud sink", 30s)) << why(agent);
        EXPECT_EQ(agent.matching({"ERROR", "credential set inconsistent", "key=" + cloud().client_key,
                                  "cert=" + cloud().client_cert, "ca=" + cloud().ca_cert})
                      .size(),
                  1u)
            << why(agent);
        // Without a BLE adapter either, the agent has no sink left and stops.
        EXPECT_TRUE(agent.wait_exit(30s));
        EXPECT_EQ(peer.events("connected").size(), before) << "no connection with a mixed set";
    }
    {
        const auto before = peer.events("connected").size();
        auto agent = start();
        auto connected = peer.wait_event("connected", before + 1, 30s);
        ASSERT_TRUE(connected) << why(agent);
        EXPECT_EQ((*connected)["client_serial"], new_serial);
        EXPECT_EQ(agent.matching({"INFO", "interrupted cert renewal completed"}).size(), 1u) << why(agent);
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(30s), 0);
    }
}

}  // namespace
}  // namespace tarvane_embed
