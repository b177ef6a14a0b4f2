#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "sink/cloud/client.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/test_pki.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

using namespace std::chrono_literals;

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class CloudSinkTest : public ::testing::Test {
protected:
    config::CloudConfig cloud() const {
        config::CloudConfig c;
        c.host = "127.0.0.1";
        c.port = closed_port();
        c.ca_cert = pki_.ca_cert().string();
        c.client_cert = pki_.client_cert().string();
        c.client_key = pki_.client_key().string();
        c.queue_capacity = 10;
        return c;
    }

    testing::LogCapture capture_{"debug"};
    testing::TestPki pki_;
    testing::TestRuntime runtime_;
    Uuid device_ = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
};

TEST_F(CloudSinkTest, ConstructionFailures) {
    auto bad_key = cloud();
    bad_key.client_key = pki_.ca_cert().string();
    auto no_key = CloudSink::create(bad_key, device_, runtime_.executor());
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "build TLS client config");
    EXPECT_EQ(no_key.error().causes().at(0), "no private key in " + pki_.ca_cert().string());

    auto ipv6 = cloud();
    ipv6.host = "::1";
    ipv6.port = 8443;
    auto unparsable = CloudSink::create(ipv6, device_, runtime_.executor());
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().message(), "invalid url: wss://::1:8443/devices/telemetry/stream");
    EXPECT_EQ(capture_.count("cloud ws sink configured"), 0u);
}

TEST_F(CloudSinkTest, UnreachableServerBacksOffDoublingAndQueueOverflowDrops) {
    auto config = cloud();
    auto sink = CloudSink::create(config, device_, runtime_.executor());
    ASSERT_TRUE(sink) << sink.error().full_text();
    EXPECT_EQ(capture_.matching({"cloud ws sink configured", "host=127.0.0.1",
                                 fmt::format("port={}", config.port),
                                 "device_id=67e55044-10b1-426f-9247-bb680e5fe0c8"}).size(), 1u);
    Sample sample;
    sample.readings = {{"a.b", 0, 1.0, ReadingStatus::ok()}};
    for (int i = 0; i < 66; ++i) ASSERT_TRUE(runtime_.run((*sink)->publish(sample)));
    EXPECT_EQ(capture_.matching({"DEBUG", "cloud ws send queue full; dropping sample",
                                 "error=\"no available capacity\""}).size(), 2u);

    ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s, 3));
    auto failures = capture_.matching({"WARN", "cloud ws connect failed; retrying"});
    ASSERT_GE(failures.size(), 3u);
    EXPECT_NE(failures[0].find("backoff_secs=1"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("backoff_secs=2"), std::string::npos) << failures[1];
    EXPECT_NE(failures[2].find("backoff_secs=4"), std::string::npos) << failures[2];

    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    EXPECT_EQ(capture_.count("cloud ws shutdown: aborting driver task"), 2u);
}

TEST_F(CloudSinkTest, ServerNotVouchedForByTheConfiguredAuthorityIsRefused) {
    struct Case {
        std::string cert, key;
        std::string host;
    };
    const Case cases[] = {
        // Issued by an authority that is not in cloud.ca_cert.
        {pki_.other_server_cert().string(), pki_.other_server_key().string(), "localhost"},
        {pki_.other_server_cert().string(), pki_.other_server_key().string(), "127.0.0.1"},
        // Issued by our authority, but for another name than the one dialled.
        {pki_.wrong_name_cert().string(), pki_.wrong_name_key().string(), "localhost"},
        {pki_.wrong_name_cert().string(), pki_.wrong_name_key().string(), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        capture_.clear();
        testing::CloudPeer peer(pki_.ca_cert().string(), pki_.ca_key().string(), c.cert, c.key);
        auto config = cloud();
        config.host = c.host;
        config.port = peer.port();
        auto sink = CloudSink::create(config, device_, runtime_.executor());
        ASSERT_TRUE(sink);
        ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s)) << c.cert << " " << c.host;
        EXPECT_EQ(capture_.matching({"cloud ws connect failed; retrying", "certificate verify failed"}).size(), 1u)
            << capture_.matching({"cloud ws connect failed"}).at(0);
        EXPECT_TRUE(peer.events("connected").empty());
        ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    }
}

TEST_F(CloudSinkTest, AddressHostIsCheckedAgainstTheCertificatesAddresses) {
    testing::CloudPeer peer(pki_.ca_cert().string(), pki_.ca_key().string(), pki_.server_cert().string(),
                            pki_.server_key().string());
    auto config = cloud();
    config.port = peer.port();
    auto sink = CloudSink::create(config, device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer.wait_event("connected"));
    EXPECT_EQ(capture_.count("cloud ws connect failed"), 0u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

TEST_F(CloudSinkTest, OversizedServerMessageIsAReadErrorAndTheDriverReconnects) {
    testing::CloudPeer peer(pki_.ca_cert().string(), pki_.ca_key().string(), pki_.server_cert().string(),
                            pki_.server_key().string());
    auto config = cloud();
    config.port = peer.port();
    auto sink = CloudSink::create(config, device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer.wait_event("connected"));
    // Exactly the limit is read (and is garbage); one byte more ends the connection.
    peer.command("send-big latest 1048576");
    ASSERT_TRUE(capture_.wait_for("cloud ws: unparseable server frame"));
    peer.command("send-big latest 1048577");
    ASSERT_TRUE(capture_.wait_for("cloud ws read error"));
    ASSERT_TRUE(peer.wait_event("connected", 2, 15s));
    EXPECT_EQ(capture_.count("cloud ws read error"), 1u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A listening socket that is never accepted from: the kernel completes the TCP handshake and the
// TLS hello goes unanswered.
TEST_F(CloudSinkTest, SilentServerEndsTheAttemptAtTheConnectionLimit) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto config = cloud();
    config.port = silent.local_endpoint().port();
    auto sink = CloudSink::create(config, device_, runtime_.executor());
    ASSERT_TRUE(sink);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 45s));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 29s);
    EXPECT_EQ(capture_.matching({"WARN", "cloud ws connect failed; retrying", "timeout", "backoff_secs=1"}).size(), 1u)
        << capture_.matching({"cloud ws connect failed"}).at(0);
    started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
