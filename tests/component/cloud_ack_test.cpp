#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sink/cloud/client.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_front_end.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_runtime.hpp"

// Acknowledged delivery against the tests' cloud peer, which stores each frame once per (device,
// id) in a SQLite file and acknowledges only after its commit.
namespace tarvane_embed::sink::cloud {
namespace {

using namespace std::chrono_literals;

// What the peer's store holds: sample number by frame id, and how often each sample is there.
struct Stored {
    std::map<std::int64_t, int> by_id;
    std::map<int, int> copies;
};

Stored read_store(const std::filesystem::path& path) {
    Stored out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, frame FROM frames ORDER BY id", -1, &rows, nullptr) == SQLITE_OK) {
        while (sqlite3_step(rows) == SQLITE_ROW) {
            std::string frame(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
            auto at = frame.find("\"a.n\":");
            int n = at == std::string::npos ? -1 : std::atoi(frame.c_str() + at + 6);
            out.by_id[sqlite3_column_int64(rows, 0)] = n;
            ++out.copies[n];
        }
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return out;
}

class CloudAckTest : public ::testing::Test {
protected:
    explicit CloudAckTest(std::vector<std::string> peer_arguments = {})
        : peer_(pki_.ca_cert().string(), pki_.ca_key().string(), pki_.server_cert().string(),
                pki_.server_key().string(), with_store(std::move(peer_arguments))) {}

    std::vector<std::string> with_store(std::vector<std::string> arguments) const {
        arguments.insert(arguments.end(), {"--store", store_path().string()});
        return arguments;
    }
    std::filesystem::path store_path() const { return dir_.path() / "peer.sqlite3"; }

    // Acknowledged delivery with a spool, a window of `window` frames, short limits (the write
    // limit also bounds the wait for an acknowledgement).
    std::pair<config::CloudConfig, DriverOptions> acknowledged(std::uint32_t window = 1024,
                                                               std::chrono::seconds write_limit = 10s) const {
        config::CloudConfig c;
        c.host = "127.0.0.1";
        c.port = peer_.port();
        c.ca_cert = pki_.ca_cert().string();
        c.client_cert = pki_.client_cert().string();
        c.client_key = pki_.client_key().string();
        c.queue_capacity = 64;
        c.spool_dir = (dir_.path() / "spool").string();
        c.acknowledged = true;
        c.ack_window = window;
        DriverOptions options;
        options.blocking_pool = runtime_.pool();
        options.initial_backoff = 1s;
        options.backoff_cap = 1s;
        options.write_limit = write_limit;
        return {c, options};
    }

    void publish(CloudSink& sink, int n) {
        Sample sample;
        sample.seq = static_cast<std::uint32_t>(n);
        sample.readings = {{"a.n", 0, n + 0.5, ReadingStatus::ok()}};
        ASSERT_TRUE(runtime_.run(sink.publish(sample)));
    }

    // Waits until the store holds every sample in [0, count).
    bool wait_stored(int count, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (static_cast<int>(read_store(store_path()).copies.size()) >= count) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            peer_.wait_event("stored", peer_.events("stored").size() + 1, 500ms);
        }
    }

    // Every sample in [0, count) once, and in the order of their ids.
    void expect_exactly_once_in_order(int count) {
        auto stored = read_store(store_path());
        ASSERT_EQ(stored.copies.size(), static_cast<std::size_t>(count));
        for (const auto& [n, copies] : stored.copies) ASSERT_EQ(copies, 1) << "sample " << n;
        int previous = -1;
        for (const auto& [id, n] : stored.by_id) {
            ASSERT_GT(n, previous) << "id " << id;
            previous = n;
        }
        EXPECT_EQ(previous, count - 1);
    }

    testing::TempDir dir_;
    testing::LogCapture capture_{"debug"};
    testing::TestPki pki_;
    mutable testing::TestRuntime runtime_;
    Uuid device_ = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    testing::CloudPeer peer_;
};

// Whatever ends a connection while frames are in flight, every sample reaches the store once, in
// order: what was not acknowledged goes again on the next connection, and what the server had
// stored already is discarded there as a duplicate.
TEST_F(CloudAckTest, EveryConnectionEndLosesNothingAndStoresNothingTwice) {
    struct Case {
        const char* name;
        const char* disruption;  // a peer command for the connection, or a sequence
        std::vector<EndKind> endings;  // one of these, as the cut meets a read or a write
    };
    const Case cases[] = {
        {"the link cut", "drop", {EndKind::end_of_stream, EndKind::write_failed, EndKind::reset}},
        {"server close mid-backlog", "close", {EndKind::server_closed}},
        {"acknowledgements withheld, then the link cut", "hold-drop",
         {EndKind::end_of_stream, EndKind::write_failed, EndKind::reset}},
        {"a server that stops reading", "stall", {EndKind::timed_out}},
    };
    int next = 0;
    int connection = 1;
    auto [config, options] = acknowledged(1024, 3s);
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink) << sink.error().full_text();
    ASSERT_TRUE(peer_.wait_event("connected"));
    ASSERT_EQ(peer_.events("connected").back().value("subprotocol", std::string()), protocol::ack_subprotocol);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ended = [&] {
            std::uint64_t sum = 0;
            for (auto kind : c.endings) sum += (*sink)->endings(kind);
            return sum;
        };
        const auto before = ended();
        // A backlog in flight: frames published faster than the peer stores them.
        for (int i = 0; i < 300; ++i) publish(**sink, next++);
        const std::string conn = std::to_string(connection);
        std::string what = c.disruption;
        if (what == "hold-drop") {
            peer_.command("ack hold");
            ASSERT_TRUE(peer_.wait_event("ack_set", peer_.events("ack_set").size() + 1));
            for (int i = 0; i < 50; ++i) publish(**sink, next++);
            ASSERT_TRUE(wait_stored(next, 30s));
            what = "drop";
        }
        peer_.command(what + " " + conn);
        for (int i = 0; i < 100; ++i) publish(**sink, next++);
        peer_.command("ack on");
        ASSERT_TRUE(peer_.wait_event("connected", static_cast<std::size_t>(++connection), 30s));
        for (int i = 0; i < 20; ++i) publish(**sink, next++);
        ASSERT_TRUE(wait_stored(next, 60s)) << read_store(store_path()).copies.size() << " of " << next;
        EXPECT_GE(ended(), before + 1) << "(a loaded machine may add a time-out of its own)";
        expect_exactly_once_in_order(next);
    }
    EXPECT_FALSE(peer_.events("stored").empty());
    std::size_t duplicates = 0;
    for (const auto& e : peer_.events("stored")) duplicates += e["duplicates"].size();
    EXPECT_GT(duplicates, 0u) << "frames stored but not acknowledged were sent again";
    EXPECT_TRUE(peer_.events("id_out_of_order").empty());
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// At most the window is in flight: a server that stores and never acknowledges sees the window's
// worth and no more, until the missing acknowledgements end the connection.
TEST_F(CloudAckTest, AtMostTheWindowIsInFlight) {
    peer_.command("ack hold");
    ASSERT_TRUE(peer_.wait_event("ack_set"));
    auto [config, options] = acknowledged(16, 3s);
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    for (int n = 0; n < 40; ++n) publish(**sink, n);
    ASSERT_TRUE(capture_.wait_for("cloud ws: frames not acknowledged in time; reconnecting", 30s));
    std::size_t first = 0;
    for (const auto& e : peer_.events("text")) first += e.value("conn", 0) == 1;
    EXPECT_EQ(first, 16u);
    EXPECT_EQ(capture_.matching({"frames not acknowledged in time", "in_flight=16"}).size(), 1u);
    peer_.command("ack on");
    ASSERT_TRUE(wait_stored(40, 60s));
    expect_exactly_once_in_order(40);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A stop with frames unacknowledged keeps them for the next start, which sends them first; the
// ids of the next run are new ones.
TEST_F(CloudAckTest, WhatIsUnacknowledgedAtAStopGoesFirstAfterTheNextStart) {
    peer_.command("ack hold");
    ASSERT_TRUE(peer_.wait_event("ack_set"));
    auto [config, options] = acknowledged();
    {
        auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(peer_.wait_event("connected"));
        for (int n = 0; n < 50; ++n) publish(**sink, n);
        ASSERT_TRUE(wait_stored(50, 30s));
        ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    }
    peer_.command("ack on");
    ASSERT_TRUE(peer_.wait_event("ack_set", 2));
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    EXPECT_EQ(capture_.matching({"cloud spool found frames to send", "frames=50"}).size(), 1u);
    for (int n = 50; n < 60; ++n) publish(**sink, n);
    ASSERT_TRUE(wait_stored(60, 30s));
    expect_exactly_once_in_order(60);
    // The peer says what each commit held after it: wait until it has said it of every frame, the
    // first run's 50 and this run's 60 (the 50 again and the 10 new).
    auto said = [&] {
        std::size_t frames = 0;
        for (const auto& e : peer_.events("stored")) frames += e["frames"].get<std::size_t>();
        return frames;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 30s; said() < 110;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << said();
        peer_.wait_event("stored", peer_.events("stored").size() + 1, 500ms);
    }
    std::size_t duplicates = 0;
    for (const auto& e : peer_.events("stored")) duplicates += e["duplicates"].size();
    // At least: a connection that ended meanwhile (a loaded machine) sends its frames once more.
    EXPECT_GE(duplicates, 50u) << "the first run's frames came again, and were known";
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// A stop on a live connection sends what waits (it does not just keep it for the next start): the
// server has every frame, once, though the agent is gone.
TEST_F(CloudAckTest, AStopSendsWhatWaits) {
    auto [config, options] = acknowledged();
    {
        auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
        ASSERT_TRUE(sink);
        // Connected on the agent's side too: a stop while the driver still connects cuts it short.
        ASSERT_TRUE(capture_.wait_for("cloud ws connected", 30s));
        for (int n = 0; n < 50; ++n) publish(**sink, n);
        ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
    }
    ASSERT_TRUE(wait_stored(50, 30s)) << read_store(store_path()).copies.size() << " of 50";
    expect_exactly_once_in_order(50);
}

// Acknowledgements the agent cannot use change nothing: one that goes backwards, one for an id
// never sent, one that is malformed. They are logged, not acted on, and delivery goes on.
TEST_F(CloudAckTest, UnusableAcknowledgementsAreIgnored) {
    auto [config, options] = acknowledged();
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    for (int n = 0; n < 5; ++n) publish(**sink, n);
    ASSERT_TRUE(peer_.wait_event("acked"));
    ASSERT_TRUE(wait_stored(5, 30s));
    for (const char* ack : {R"({"type":"ack","id":1})", R"({"type":"ack","id":9007199254740991})",
                            R"({"type":"ack","id":"7"})", R"({"type":"ack"})"}) {
        peer_.command(fmt::format("send-text 1 {}", ack));
    }
    ASSERT_TRUE(peer_.wait_event("sent", 4));
    for (int n = 5; n < 10; ++n) publish(**sink, n);
    ASSERT_TRUE(wait_stored(10, 30s));
    expect_exactly_once_in_order(10);
    ASSERT_TRUE(capture_.wait_for("cloud ws: acknowledgement for no frame in flight ignored", 30s));
    EXPECT_EQ(peer_.events("connected").size(), 1u) << "the connection stays";
    EXPECT_EQ(capture_.matching({"cloud ws: acknowledgement for no frame in flight ignored"}).size() +
                  capture_.matching({"cloud ws: unusable acknowledgement ignored"}).size(),
              1u)
        << "one line, the rest counted";
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

// Behind a TLS-terminating front end (nginx, proxy_pass to the peer): the subprotocol passes both
// ways, and a backend connection cut under the front end loses nothing and stores nothing twice.
TEST_F(CloudAckTest, ThroughAFrontEndTheProtocolPassesAndNothingIsLost) {
    testing::NginxFrontEnd front({pki_.server_cert(), pki_.server_key(), pki_.ca_cert(), pki_.client_cert(), pki_.client_key()},
                                 fmt::format("location /devices/telemetry/stream {{ proxy_pass https://127.0.0.1:{}; "
                                             "proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; "
                                             "proxy_set_header Connection upgrade; {{backend_tls}} }}",
                                             peer_.port()));
    auto [config, options] = acknowledged();
    config.port = front.port();
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected", 1, 30s)) << front.error_log();
    EXPECT_EQ(peer_.events("connected").back().value("subprotocol", std::string()), protocol::ack_subprotocol);
    int next = 0;
    for (; next < 200; ++next) publish(**sink, next);
    ASSERT_TRUE(peer_.wait_event("stored"));
    peer_.command("drop 1");
    for (; next < 300; ++next) publish(**sink, next);
    ASSERT_TRUE(peer_.wait_event("connected", 2, 30s)) << front.error_log();
    ASSERT_TRUE(wait_stored(next, 60s)) << read_store(store_path()).copies.size() << " of " << next;
    expect_exactly_once_in_order(next);
    EXPECT_EQ(capture_.count("cloud delivery is not acknowledged on this connection"), 0u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

class CloudAckDeclinedTest : public CloudAckTest {
protected:
    CloudAckDeclinedTest() : CloudAckTest({"--ack", "off"}) {}
};

// A server that does not take the protocol gets the plain frames, with one WARN per connection.
TEST_F(CloudAckDeclinedTest, AServerWithoutTheProtocolGetsPlainFrames) {
    auto [config, options] = acknowledged();
    auto sink = CloudSink::create(config, device_, runtime_.executor(), options);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(peer_.wait_event("connected"));
    auto connected = peer_.events("connected").back();
    EXPECT_EQ(connected["offered"], nlohmann::json::array({protocol::ack_subprotocol}));
    EXPECT_TRUE(connected["subprotocol"].is_null());
    for (int n = 0; n < 5; ++n) publish(**sink, n);
    ASSERT_TRUE(peer_.wait_event("text", 5));
    for (const auto& e : peer_.events("text")) {
        auto frame = nlohmann::json::parse(e.value("data", std::string("{}")));
        EXPECT_FALSE(frame.contains("id")) << frame.dump();
        EXPECT_EQ(frame.value("type", std::string()), "telemetry");
    }
    peer_.command("drop 1");
    ASSERT_TRUE(peer_.wait_event("connected", 2, 30s));
    ASSERT_TRUE(capture_.wait_for("cloud delivery is not acknowledged on this connection", 10s, 2));
    EXPECT_EQ(capture_.count("cloud delivery is not acknowledged on this connection"), 2u);
    ASSERT_TRUE(runtime_.run((*sink)->shutdown()));
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud
