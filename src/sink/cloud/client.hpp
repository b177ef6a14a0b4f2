#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "sink/cloud/protocol.hpp"
#include "sink/cloud/resolve.hpp"
#include "sink/cloud/spool.hpp"
#include "sink/sink.hpp"

namespace tarvane_embed::sink::cloud {

inline constexpr const char* telemetry_path = "/devices/telemetry/stream";

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string url;
};

// Parses "wss://host:port/path". A host that is not a plain name or IPv4 address (an IPv6 literal,
// say) does not parse.
Result<Endpoint> parse_endpoint(const std::string& url);

using FrameQueue = runtime::Channel<protocol::ClientFrame>;

// How a connection ended: decided once, by the first cause (the reader, the write limit, a failed
// write or the driver), and read by everyone else.
enum class EndKind : std::uint8_t {
    server_closed,     // a close frame from the server
    end_of_stream,     // the stream ended without one: a proxy's idle limit, a killed backend
    reset,             // the peer reset the connection
    timed_out,         // a read or a frame's write did not complete within its limit
    read_failed,       // any other read error
    write_failed,      // any other write error
    closed_by_agent,   // the agent sent its close frame (the queue closed)
    dropped_by_agent,  // the agent let the connection go without a close (a fault of the server's frames)
};
inline constexpr std::size_t end_kinds = 8;
// The kind as the connection's end line says it ("how").
std::string_view describe(EndKind kind);

// The driver's time limits; tests shorten them.
struct DriverOptions {
    // One limit for a whole connection attempt: resolve, TCP, TLS, upgrade.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30);
    // One frame's write: a server that stops reading (a zero window) ends the connection here.
    std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);
    // The close handshake when the queue ends.
    std::chrono::steady_clock::duration close_limit = std::chrono::seconds(2);
    // How long unacknowledged data may sit before the kernel gives the connection up
    // (TCP_USER_TIMEOUT); idle paths are probed with keepalives on the same scale.
    std::chrono::milliseconds dead_path_limit = std::chrono::seconds(60);
    std::chrono::seconds initial_backoff = std::chrono::seconds(1);
    std::chrono::seconds backoff_cap = std::chrono::seconds(60);
    // Where the host name is looked up (the agent's blocking pool), within the connect limit.
    NameResolution names;
    // Where a renewal writes and flushes the credential files (the agent's blocking pool); empty:
    // on the driver's own executor.
    asio::any_io_executor blocking_pool;
};

// When a frame waits on disk instead of in the memory queue: one rule, in one place. The driver
// tells it where it is (serving, away from the queue, the link down); the sink asks it per frame.
//
// Frames wait on disk only while they cannot be sent: the link is down, the queue is backing up,
// the driver has been busy elsewhere (a renewal, a write the server does not take) for longer than
// `spill_after`, or older frames are on disk already (which keeps them in order). So with a spool
// no frame waits in memory for more than about that long. With acknowledged delivery every frame
// goes to the spool: it stays there until the server acknowledges it.
class SpillPolicy {
public:
    // As long as the spool's own commits are apart: a SIGKILL loses about this much either way.
    static constexpr std::chrono::seconds spill_after{1};

    explicit SpillPolicy(bool acknowledged = false) : acknowledged_(acknowledged) {}

    void link_up() { link_down_ = false; }
    void link_lost() { link_down_ = true; }
    // The driver waits for frames (and takes them as they come) until `away()`.
    void waiting() { away_since_ = 0; }
    void away() { away_since_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

    bool to_spool(bool spool_engaged, std::size_t queued, std::size_t capacity) const {
        return acknowledged_ || spool_engaged || link_down_ || driver_away() || queued >= capacity / 2;
    }
    bool acknowledged() const { return acknowledged_; }

private:
    bool driver_away() const {
        auto away = away_since_.load();
        return away != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - away >
                                std::chrono::steady_clock::duration(spill_after).count();
    }

    bool acknowledged_;
    std::atomic<bool> link_down_{false};  // a connection attempt failed or a connection ended
    // Since when the driver has not been waiting for frames (steady clock, in its own ticks); 0
    // while it waits. It starts away: connecting, perhaps renewing first.
    std::atomic<std::chrono::steady_clock::rep> away_since_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// The cloud output: telemetry frames queued without waiting and streamed over one WebSocket with
// mutual TLS by a driver task that reconnects with back-off.
class CloudSink final : public Sink {
public:
    // `spool`: the spool of `cloud.spool_dir` when the caller has opened it already (on the
    // blocking pool, within a limit); otherwise it is opened here.
    static Result<std::unique_ptr<CloudSink>> create(const config::CloudConfig& cloud, const Uuid& device_id,
                                                     asio::any_io_executor io, DriverOptions options = {},
                                                     std::shared_ptr<Spool> spool = nullptr);
    // The spool of `cloud.spool_dir` opened and checked on `pool`, within `limit`.
    static asio::awaitable<Result<std::shared_ptr<Spool>>> open_spool(const config::CloudConfig& cloud,
                                                                      asio::any_io_executor pool,
                                                                      std::chrono::steady_clock::duration limit);

    asio::awaitable<Result<void>> publish(const Sample& sample) override;
    asio::awaitable<Result<void>> shutdown() override;
    std::shared_ptr<const std::atomic<std::uint64_t>> spooled() const override {
        return spill_->spool ? Spool::depth(spill_->spool) : nullptr;
    }
    std::shared_ptr<const ConnectionStatus> connection_status() const override {
        return {spill_, &spill_->status};
    }
    // How many connections ended each way so far.
    std::uint64_t endings(EndKind kind) const { return spill_->endings[static_cast<std::size_t>(kind)].load(); }

    // The state the sink and its driver share about where frames wait.
    struct Spill {
        explicit Spill(bool acknowledged = false) : policy(acknowledged) {}
        std::shared_ptr<Spool> spool;  // null: no spool configured
        asio::any_io_executor pool;
        std::atomic<bool> serving{false};    // a connection is up and the driver serves it
        std::atomic<bool> stopping{false};   // the sink stops: the close frame says "going away"
        SpillPolicy policy;                  // where the sink puts each frame
        ConnectionStatus status;             // for the metrics endpoint
        std::array<std::atomic<std::uint64_t>, end_kinds> endings{};
    };

private:
    CloudSink(FrameQueue::Sender frames, runtime::TaskHandle driver, std::optional<runtime::TaskHandle> keeper,
              std::shared_ptr<Spill> spill)
        : frames_(std::move(frames)), driver_(std::move(driver)), keeper_(std::move(keeper)), spill_(std::move(spill)) {}

    // Frames taken while the wall clock was not set, oldest first, with when they were taken.
    struct Held {
        protocol::ClientFrame frame;
        std::chrono::steady_clock::time_point taken;
    };
    void hold(protocol::ClientFrame frame, std::chrono::steady_clock::time_point taken);
    asio::awaitable<void> release_held();
    asio::awaitable<Result<void>> enqueue(protocol::ClientFrame frame);
    asio::awaitable<void> keep_spool_for_next_start();

    FrameQueue::Sender frames_;
    std::deque<Held> held_;
    std::size_t held_dropped_ = 0;
    std::optional<runtime::TaskHandle> driver_;
    std::optional<runtime::TaskHandle> keeper_;  // the spool's commits, with a spool
    protocol::TelemetryBuilder builder_;
    std::shared_ptr<Spill> spill_;
    std::string text_;
};

}  // namespace tarvane_embed::sink::cloud
