#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <fmt/format.h>

#include "runtime/file.hpp"
#include "sink/cloud/tls.hpp"
#include "support/agent_config.hpp"
#include "support/child_process.hpp"
#include "support/private_bus.hpp"
#include "support/rtu_slave.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace tarvane_embed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* device_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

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
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        pki_.issue_client("aging", now - 48h, now + 24h);
        old_serial_ = serial_of(pki_.dir() / "aging.pem");
        fs::create_directories(dir_ / "creds");
        reset_credentials();
    }

    void reset_credentials() {
        auto copy = [](const fs::path& from, const std::string& to) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        };
        copy(pki_.dir() / "aging.pem", cloud().client_cert);
        copy(pki_.key_of("aging"), cloud().client_key);
        copy(pki_.ca_cert(), cloud().ca_cert);
    }

    testing::CloudPeer& start_peer(const std::string& mode) {
        peer_ = std::make_unique<testing::CloudPeer>(pki_.ca_cert().string(), pki_.ca_key().string(),
                                                     pki_.server_cert().string(), pki_.server_key().string(),
                                                     std::vector<std::string>{"--renew-mode", mode});
        return *peer_;
    }

    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.host = "localhost";
        c.port = peer_ ? peer_->port() : 8443;
        c.client_cert = (dir_ / "creds" / "client.pem").string();
        c.client_key = (dir_ / "creds" / "client.key").string();
        c.ca_cert = (dir_ / "creds" / "ca.pem").string();
        return c;
    }

    testing::AgentProcess start(std::map<std::string, std::string> env = {}) {
        testing::AgentConfig config;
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
        pki_.run(fmt::format("openssl x509 -noout -serial -in '{}' > serial.txt", cert.string()));
        auto text = slurp(pki_.dir() / "serial.txt");
        if (text.starts_with("serial=")) text.erase(0, 7);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    static std::string why(const testing::AgentProcess& agent) {
        std::string all;
        for (const auto& line : agent.stdout_lines()) all += line + "\n";
        return all + agent.stderr_text();
    }

    testing::TempDir dir_;
    testing::TestPki pki_{device_id};
    testing::RtuSlave slave_;
    std::unique_ptr<testing::CloudPeer> peer_;
    std::string old_serial_;
};

TEST_F(RenewalAgentTest, RenewsBeforeItsFirstConnectionAndConnectsWithTheNewCertificate) {
    for (std::string mode : {"ok", "chunked"}) {
        reset_credentials();
        auto& peer = start_peer(mode);
        auto agent = start();
        auto renewed = peer.wait_event("renewed", 1, 30s);
        ASSERT_TRUE(renewed) << mode << "\n" << why(agent);
        auto connected = peer.wait_event("connected", 1, 30s);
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

TEST_F(RenewalAgentTest, RefusedRenewalLeavesTheFilesByteIdenticalAndTelemetryFlows) {
    auto& peer = start_peer("forbidden");
    const auto c = cloud();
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
    EXPECT_TRUE(peer.events("connected").empty());

    // The next start may not renew (so that what is on disk is what it connects with).
    peer.command("renew-mode forbidden");
    ASSERT_TRUE(peer.wait_event("renew_mode_set"));
    auto agent = start();
    auto connected = peer.wait_event("connected", 1, 30s);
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
                             std::string name = info.param;
                             for (auto& ch : name) ch = ch == ' ' ? '_' : ch;
                             return name;
                         });

}  // namespace
}  // namespace tarvane_embed
