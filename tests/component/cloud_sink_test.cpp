#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sink/cloud/client.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_seams.hpp"
#include "support/test_runtime.hpp"

namespace tarvane_embed::sink::cloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// A start whose working set loads as a matching set removes what earlier renewals left beside it
// (a kill after the commit, before the kept copies went): staged names and kept copies of
// processes that are gone. A live process's, and names that only look alike, stay.
TEST_F(CloudSinkTest, AStartRemovesTheLeftoversOfEarlierRenewals) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto dir = pki_.client_key().parent_path();
    auto plant = [&](const std::string& name) { pki_.dir().write(name, "old secret\n"); return dir / name; };
    const fs::path gone[] = {plant(fmt::format(".client.key.replaced-{}", child)),
                             plant(fmt::format(".client.key.renewing-{}", child)),
                             plant(fmt::format(".client.pem.replaced-{}", child))};
    const fs::path kept[] = {plant(fmt::format(".client.key.replaced-{}", ::getppid())),
                             plant(".client.key.replaced-x1"), plant(".other.key.replaced-1")};
    auto sink = CloudSink::create(cloud(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(capture_.matching({"INFO", "leftovers of earlier cert renewals removed", "files=3"}).size(), 1u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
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

    // A driver waiting out its back-off stops at once; run() gives up (and fails the test) long
    // before a back-off could end on its own.
    ASSERT_TRUE(runtime_.run((*sink)->shutdown(), 5s));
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

// A listening socket that is never accepted from: the kernel completes the TCP handshake and the
// TLS hello goes unanswered until the attempt's limit ends it.
TEST_F(CloudSinkTest, SilentServerEndsTheAttemptAtTheConnectionLimit) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto config = cloud();
    config.port = silent.local_endpoint().port();
    DriverOptions options;
    options.connect_limit = 500ms;
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s));
    EXPECT_EQ(capture_.matching({"WARN", "cloud ws connect failed; retrying", "timeout", "backoff_secs=1"}).size(), 1u)
        << capture_.matching({"cloud ws connect failed"}).at(0);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A name service that never answers (Asio's own resolver would wait for it whatever the connect
// limit says): the attempt still ends at the limit, the failure names the host, and the driver
// backs off and tries again, each attempt holding at most one pool thread.
TEST_F(CloudSinkTest, HungNameServiceEndsTheAttemptAtTheConnectionLimit) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int lookups = 0;
    };
    auto gate = std::make_shared<Gate>();
    auto config = cloud();
    config.host = "cloud.example.test";
    DriverOptions options;
    options.connect_limit = 300ms;
    options.initial_backoff = 1s;
    options.names.lookup = [gate](const std::string&, std::uint16_t) -> Result<Endpoints> {
        std::unique_lock lock(gate->mutex);
        ++gate->lookups;
        gate->opened.wait(lock, [&] { return gate->open; });
        return err("released");
    };
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s, 2));
    EXPECT_EQ(capture_.matching({"WARN", "cloud ws connect failed; retrying",
                                 "error=\"name resolution of cloud.example.test timed out after 0.3 s\""})
                  .size(),
              2u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->lookups, 2);
        gate->open = true;
    }
    gate->opened.notify_all();
}

class CloudPeerTest : public CloudSinkTest {
protected:
    CloudPeerTest()
        : peer_(pki_.ca_cert().string(), pki_.ca_key().string(), pki_.server_cert().string(),
                pki_.server_key().string()) {}

    config::CloudConfig peer_config() const {
        auto config = cloud();
        config.port = peer_.port();
        config.queue_capacity = 100000;
        return config;
    }

    // A sink with a disk spool in `dir`, a memory queue of 64 frames and reconnects a second apart
    // (not in a loop without a wait, which on a loaded machine starves everything else).
    std::pair<config::CloudConfig, DriverOptions> spooled(const testing::TempDir& dir) {
        DriverOptions options;
        options.blocking_pool = runtime_.pool();
        options.initial_backoff = 1s;
        options.backoff_cap = 1s;
        auto config = peer_config();
        config.queue_capacity = 64;
        config.spool_dir = (dir.path() / "spool").string();
        return {config, options};
    }

    // Waits until the peer has received, on connection `conn`, a text message containing `needle`.
    bool wait_text(int conn, const std::string& needle, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto texts = peer_.events("text");
            for (const auto& e : texts) {
                if (e.value("conn", 0) == conn && e.value("data", std::string()).find(needle) != std::string::npos) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            peer_.wait_event("text", texts.size() + 1, 200ms);
        }
    }

    testing::CloudPeer peer_;
};

TEST_F(CloudPeerTest, AddressHostIsCheckedAgainstTheCertificatesAddresses) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    EXPECT_EQ(capture_.count("cloud ws connect failed"), 0u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

TEST_F(CloudPeerTest, OversizedServerMessageIsAReadErrorAndTheDriverReconnects) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    // Exactly the limit is read (and is garbage); one byte more ends the connection.
    peer_.command("send-big latest 1048576");
    ASSERT_TRUE(capture_.wait_for("cloud ws: unparseable server frame"));
    peer_.command("send-big latest 1048577");
    ASSERT_TRUE(capture_.wait_for("cloud ws read error"));
    ASSERT_TRUE(peer_.wait_event("connected", 2, 15s));
    EXPECT_EQ(capture_.count("cloud ws read error"), 1u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

TEST_F(CloudPeerTest, ServerCloseIsReportedAsSuchEvenWhenTheLinkGoesBeforeTheHandshakeEnds) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    peer_.command("close-abruptly latest");
    ASSERT_TRUE(capture_.wait_for("cloud ws: server closed connection"));
    ASSERT_TRUE(peer_.wait_event("connected", 2, 15s));
    EXPECT_EQ(capture_.count("cloud ws read error"), 0u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// However a connection ends, one line says how: a close frame with its code, a TCP link that ends
// without one (a proxy's idle limit, a killed backend), the agent's own close.
TEST_F(CloudPeerTest, EveryEndOfAConnectionIsSaidOnce) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    peer_.command("close latest 4001 going away");
    ASSERT_TRUE(capture_.wait_for("cloud ws connection ended"));
    EXPECT_EQ(capture_.matching({"INFO", "cloud ws connection ended", "how=\"server close frame\"", "close_code=4001",
                                 "connected_secs="}).size(), 1u)
        << capture_.matching({"cloud ws connection ended"}).at(0);
    ASSERT_TRUE(peer_.wait_event("connected", 2, 15s));
    peer_.command("drop latest");
    ASSERT_TRUE(capture_.wait_for("cloud ws connection ended", 15s, 2));
    auto second = capture_.matching({"cloud ws connection ended"}).at(1);
    EXPECT_TRUE(second.find("how=\"end of stream\"") != std::string::npos || second.find("how=reset") != std::string::npos)
        << second;
    ASSERT_TRUE(peer_.wait_event("connected", 3, 15s));
    // The peer hears the upgrade before the driver has read the answer: wait for the driver.
    ASSERT_TRUE(capture_.wait_for("cloud ws connected", 15s, 3));
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    // An orderly stop closes the live connection itself, and says so once.
    ASSERT_EQ(capture_.count("cloud ws connection ended"), 3u);
    EXPECT_NE(capture_.matching({"cloud ws connection ended"}).at(2).find("how=\"closed by the agent\""), std::string::npos);
}

TEST_F(CloudPeerTest, AMegabyteOfServerTextGivesAShortWarning) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    peer_.command("send-big latest 1000000");
    ASSERT_TRUE(capture_.wait_for("cloud ws: unparseable server frame"));
    auto lines = capture_.matching({"WARN", "cloud ws: unparseable server frame"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 8192u);
    EXPECT_NE(lines[0].find("...[1000000 bytes in all]"), std::string::npos);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A server that sends nothing but garbage gets ten lines a minute, and then one with the count of
// those left out when the connection ends.
TEST_F(CloudPeerTest, UnusableServerFramesAreLoggedTenTimesAMinute) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    for (int i = 0; i < 20; ++i) peer_.command("send-text latest not json");
    for (int i = 0; i < 5; ++i) peer_.command("send-binary latest 10");
    ASSERT_TRUE(peer_.wait_event("sent", 25));
    peer_.command("close latest");
    ASSERT_TRUE(capture_.wait_for("cloud ws: unusable server frames not logged"));
    EXPECT_EQ(capture_.count("cloud ws: unparseable server frame"), 10u);
    EXPECT_EQ(capture_.count("cloud ws: unexpected binary frame"), 0u);
    EXPECT_EQ(capture_.matching({"WARN", "cloud ws: unusable server frames not logged", "suppressed=15", "window_secs=60"})
                  .size(),
              1u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A server that stops reading: once the socket buffers are full the frame being written waits, the
// write limit ends the connection, and what was queued meanwhile goes out on the next one.
TEST_F(CloudPeerTest, StalledServerLeadsToAReconnectAndTheQueueKeepsWhatCameMeanwhile) {
    DriverOptions options;
    options.write_limit = 2s;
    // A short queue keeps the backlog the second connection drains small.
    auto config = peer_config();
    config.queue_capacity = 64;
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    peer_.command("stall latest");
    ASSERT_TRUE(peer_.wait_event("stalled"));
    // Large frames (about 25 KB) fill the loopback buffers quickly. The first channel carries the
    // sample's number, so that the last one can be recognised.
    Sample sample;
    for (std::uint8_t i = 0; i < 250; ++i) {
        sample.readings.push_back({fmt::format("slave.register_with_a_rather_long_name_to_fill_buffers_{}", i), i,
                                   1.0 + i, ReadingStatus::ok()});
    }
    std::uint32_t seq = 0;
    while (capture_.count("cloud ws send failed; reconnecting") == 0 && seq < 20000) {
        sample.seq = ++seq;
        sample.readings[0].value = seq + 0.5;
        ASSERT_TRUE(runtime_.run((*sink)->publish(sample)));
        if (seq % 20 == 0) capture_.wait_for("cloud ws send failed; reconnecting", 50ms);
    }
    ASSERT_TRUE(capture_.wait_for("cloud ws send failed; reconnecting", 30s));
    ASSERT_TRUE(peer_.wait_event("connected", 2, 15s));
    // What was queued while the server stalled goes out on the new connection; so does a sample
    // published after it.
    EXPECT_TRUE(wait_text(2, "\"slave.register_with_a_rather_long_name_to_fill_buffers_0\":", 30s));
    sample.seq = ++seq;
    sample.readings[0].value = seq + 0.5;
    ASSERT_TRUE(runtime_.run((*sink)->publish(sample)));
    EXPECT_TRUE(wait_text(2, fmt::format("_buffers_0\":{}.5", seq), 30s));
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A server that stops reading while it pings: the agent's answers (pongs) wait on a full socket
// when the next frame is sent. The frame's write limit holds all the same.
TEST_F(CloudPeerTest, WriteLimitHoldsWhileAPongIsStuck) {
    DriverOptions options;
    options.write_limit = 1s;
    options.dead_path_limit = 300s;  // the kernel's limit must not be what ends it
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    peer_.command("ping-flood latest");
    ASSERT_TRUE(peer_.wait_event("ping_flood_blocked", 1, 30s));
    // A frame now and then: one of them meets the stuck pong (a sanitizer build may still have
    // been catching up on the pings when the peer saw it stop reading).
    Sample sample;
    sample.readings = {{"a.b", 0, 1.0, ReadingStatus::ok()}};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!capture_.wait_for("cloud ws send failed; reconnecting", 300ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no write ended while the pong was stuck";
        ASSERT_TRUE(runtime_.run((*sink)->publish(sample)));
    }
    EXPECT_EQ(capture_.matching({"cloud ws send failed; reconnecting", "timeout"}).size(), 1u)
        << capture_.matching({"cloud ws send failed"}).at(0);
    ASSERT_TRUE(peer_.wait_event("connected", 2, 15s));
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// With a spool, an outage far longer than the memory queue holds loses nothing: frames wait on
// disk while the upgrade is refused and arrive, in order and once each, when it is accepted again;
// what a sink left on disk when it went is sent by the next one. A healthy link writes nothing.
TEST_F(CloudPeerTest, ASpoolCarriesAnOutageLongerThanTheQueueInOrder) {
    testing::TempDir spool_dir;
    auto [config, options] = spooled(spool_dir);
    Sample sample;
    sample.readings = {{"a.n", 0, 0.0, ReadingStatus::ok()}};
    auto publish = [&](CloudSink& sink, int n) {
        sample.seq = static_cast<std::uint32_t>(n);
        sample.readings[0].value = n + 0.5;
        ASSERT_TRUE(runtime_.run(sink.publish(sample)));
    };
    auto received = [&] {
        std::vector<int> out;
        for (const auto& e : peer_.events("text")) {
            auto data = e.value("data", std::string());
            auto at = data.find("\"a.n\":");
            if (at != std::string::npos) out.push_back(std::atoi(data.c_str() + at + 6));
        }
        return out;
    };

    // A healthy link first: nothing goes to disk.
    {
        auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
        ASSERT_TRUE(sink) << sink.error().full_text();
        ASSERT_TRUE(peer_.wait_event("connected"));
        for (int n = 0; n < 20; ++n) publish(**sink, n);
        ASSERT_TRUE(peer_.wait_event("text", 20));
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(spool_dir.path() / "spool")) files += entry.path().extension() == ".spool";
        EXPECT_EQ(files, 0u);
        ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    }

    peer_.command("refuse on");
    ASSERT_TRUE(peer_.wait_event("refuse_set"));
    {
        auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s));
        for (int n = 20; n < 1020; ++n) publish(**sink, n);
        // This sink goes with all of them still on disk.
        ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    }
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    EXPECT_EQ(capture_.matching({"cloud spool found frames to send", "frames=1000"}).size(), 1u);
    for (int n = 1020; n < 1100; ++n) publish(**sink, n);
    peer_.command("refuse off");
    ASSERT_TRUE(peer_.wait_event("text", 1100, 60s)) << received().size();
    auto got = received();
    ASSERT_EQ(got.size(), 1100u);
    for (int n = 0; n < 1100; ++n) ASSERT_EQ(got[static_cast<std::size_t>(n)], n) << "in order, once each";
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A spool whose file system fills up: frames wait in memory meanwhile, with one WARN, and go to
// disk once it takes them again; none is lost, the order holds, and the service status counts
// every frame the spool holds, on disk or waiting for it.
TEST_F(CloudPeerTest, AFullSpoolFallsBackToMemoryAndComesBack) {
    SEAMS_OR_SKIP();
    testing::TempDir spool_dir;
    auto [config, options] = spooled(spool_dir);
    peer_.command("refuse on");
    ASSERT_TRUE(peer_.wait_event("refuse_set"));
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s));
    Sample sample;
    sample.readings = {{"a.n", 0, 0.0, ReadingStatus::ok()}};
    auto publish = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            sample.readings[0].value = n + 0.5;
            ASSERT_TRUE(runtime_.run((*sink)->publish(sample)));
        }
    };
    publish(0, 20);
    ::setenv("TARVANE_TEST_SPOOL_FULL", "1", 1);
    publish(20, 40);
    ASSERT_TRUE(capture_.wait_for("cloud spool cannot be written; frames wait in memory", 30s));
    ::unsetenv("TARVANE_TEST_SPOOL_FULL");
    publish(40, 60);
    ASSERT_TRUE(capture_.wait_for("cloud spool writable again", 30s));
    EXPECT_EQ(capture_.matching({"WARN", "cloud spool cannot be written; frames wait in memory",
                                 "database or disk is full"}).size(), 1u);
    EXPECT_EQ((*sink)->spooled()->load(), 60u);
    peer_.command("refuse off");
    ASSERT_TRUE(peer_.wait_event("text", 60, 30s));
    std::vector<double> values;
    for (const auto& e : peer_.events("text")) {
        auto data = e.value("data", std::string());
        auto at = data.find("\"a.n\":");
        if (at != std::string::npos) values.push_back(std::atof(data.c_str() + at + 6));
    }
    ASSERT_EQ(values.size(), 60u);
    for (int n = 0; n < 60; ++n) EXPECT_EQ(values[static_cast<std::size_t>(n)], n + 0.5) << "every frame, once, in order";
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// When the queue ends while connected (the sink dropped without a shutdown), the driver closes the
// connection itself: the reader does not report that close as the server's, and a server that
// never answers the close frame holds the driver no longer than the close limit.
TEST_F(CloudPeerTest, CloseAtTheEndOfTheQueueIsQuietAndBounded) {
    DriverOptions options;
    options.close_limit = 300ms;
    {
        auto sink = CloudSink::create(peer_config(), device_, runtime_.executor(), options);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(peer_.wait_event("connected"));
    }
    ASSERT_TRUE(peer_.wait_event("client_closed"));
    ASSERT_TRUE(peer_.wait_event("disconnected"));
    EXPECT_EQ(capture_.count("cloud ws: server closed connection"), 0u);
    EXPECT_EQ(capture_.count("no answer to the close frame in time"), 0u);

    {
        auto sink = CloudSink::create(peer_config(), device_, runtime_.executor(), options);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(peer_.wait_event("connected", 2));
        peer_.command("stall latest");
        ASSERT_TRUE(peer_.wait_event("stalled"));
    }
    EXPECT_TRUE(capture_.wait_for("cloud ws: no answer to the close frame in time", 10s));
    EXPECT_EQ(capture_.count("cloud ws: server closed connection"), 0u);
}

// An orderly stop ends a live connection as a connection should end: what is queued goes out,
// then a close frame saying the agent is going away (1001).
TEST_F(CloudPeerTest, AnOrderlyStopSendsWhatIsQueuedThenGoingAway) {
    auto sink = CloudSink::create(peer_config(), device_, runtime_.executor());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(capture_.wait_for("cloud ws connected", 15s));
    Sample sample;
    sample.readings.push_back({"meter.power", 0, 1.5, ReadingStatus::ok()});
    for (std::uint32_t seq = 1; seq <= 20; ++seq) {
        sample.seq = seq;
        sample.readings[0].value = seq + 0.5;
        ASSERT_TRUE(runtime_.run((*sink)->publish(sample)));
    }
    ASSERT_TRUE(runtime_.run((*sink)->shutdown(), 10s));
    auto closed = peer_.wait_event("client_closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1001) << closed->dump();
    auto texts = peer_.events("text");
    ASSERT_EQ(texts.size(), 20u);
    EXPECT_NE(texts.back().value("data", std::string()).find("\"meter.power\":20.5"), std::string::npos) << texts.back().dump();
    EXPECT_EQ(capture_.matching({"WARN"}).size(), 0u);
}

// Every upgrade request carries a key of its own, even when every handshake runs on one thread
// (the case in which the library's generator repeats every 4th key).
TEST_F(CloudPeerTest, EveryReconnectSendsAFreshHandshakeKey) {
    boost::asio::io_context io(1);
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    DriverOptions options;
    options.initial_backoff = 0s;
    auto sink = CloudSink::create(peer_config(), device_, io.get_executor(), options);
    ASSERT_TRUE(sink);
    constexpr std::size_t connections = 12;
    for (std::size_t n = 1; n <= connections; ++n) {
        ASSERT_TRUE(peer_.wait_event("connected", n, 15s)) << n;
        if (n < connections) peer_.command(fmt::format("drop {}", n));
    }
    std::set<std::string> keys;
    for (const auto& event : peer_.events("connected")) keys.insert(event.value("key", std::string()));
    EXPECT_EQ(keys.size(), connections);

    // The driver ends through the sink's own shutdown, so that nothing is left on the loop.
    std::promise<void> stopped;
    boost::asio::co_spawn(io, (*sink)->shutdown(), [&](std::exception_ptr, Result<void>) { stopped.set_value(); });
    EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    sink->reset();
    work.reset();
    io.stop();
    thread.join();
}

// Shutdown ends the driver wherever it waits, and quietly: being cancelled is neither a failed
// attempt nor a failed send. That the driver has really ended shows in the queue, which it
// releases: a later publish finds the queue closed.
TEST_F(CloudPeerTest, ShutdownEndsTheDriverQuietlyWhereverItWaits) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::optional<boost::asio::ip::tcp::socket> accepted;
    Sample big;
    for (std::uint8_t i = 0; i < 250; ++i) {
        big.readings.push_back({fmt::format("slave.register_with_a_rather_long_name_to_fill_buffers_{}", i), i,
                                1.0 + i, ReadingStatus::ok()});
    }
    struct Case {
        std::string name;
        std::uint16_t port;
        // Brings the driver into the state; the sink is up.
        std::function<void(CloudSink&)> bring;
    };
    const Case cases[] = {
        {"backing off", closed_port(),
         [&](CloudSink&) { ASSERT_TRUE(capture_.wait_for("cloud ws connect failed; retrying", 15s)); }},
        // Accepted by the test, never answered: once its hello has come, the driver sits in the
        // TLS handshake.
        {"connecting", silent.local_endpoint().port(),
         [&](CloudSink&) {
             accepted.emplace(io);
             char hello[16];
             bool heard = false;
             silent.async_accept(*accepted, [&](boost::system::error_code ec) {
                 if (ec) return;
                 accepted->async_read_some(boost::asio::buffer(hello),
                                           [&](boost::system::error_code read_ec, std::size_t) { heard = !read_ec; });
             });
             io.restart();
             io.run_for(15s);
             ASSERT_TRUE(heard) << "the driver's TLS hello did not arrive";
         }},
        {"connected and idle", peer_.port(), [&](CloudSink&) { ASSERT_TRUE(peer_.wait_event("connected")); }},
        {"writing to a server that stopped reading", peer_.port(),
         [&](CloudSink& sink) {
             ASSERT_TRUE(peer_.wait_event("connected", 2));
             peer_.command("stall latest");
             ASSERT_TRUE(peer_.wait_event("stalled"));
             // Once the queue is full the driver takes no more frames: it waits in a write.
             for (int i = 0; i < 20000 && capture_.count("no available capacity") == 0; ++i) {
                 ASSERT_TRUE(runtime_.run(sink.publish(big)));
             }
             ASSERT_EQ(capture_.count("no available capacity"), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = peer_config();
        config.port = c.port;
        config.queue_capacity = 64;
        auto sink = CloudSink::create(config, device_, runtime_.executor());
        ASSERT_TRUE(sink);
        c.bring(**sink);
        capture_.clear();
        ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
        ASSERT_TRUE(runtime_.run((*sink)->publish(big)));
        EXPECT_EQ(capture_.matching({"cloud ws send queue full; dropping sample", "error=\"channel closed\""}).size(), 1u)
            << "the driver did not end";
        EXPECT_EQ(capture_.matching({"WARN"}).size(), 0u) << capture_.matching({"WARN"}).at(0);
    }
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
