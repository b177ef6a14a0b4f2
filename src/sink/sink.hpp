#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "types/types.hpp"

namespace tarvane_embed::sink {

namespace asio = boost::asio;

// What a sink that keeps a connection says about it for the metrics endpoint: written by the
// sink, read by a scrape on another thread.
struct ConnectionStatus {
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> connects{0};          // connection attempts that succeeded
    std::atomic<std::uint64_t> connect_failures{0};  // and those that failed
    std::atomic<std::uint64_t> renewals{0};          // certificate renewals that replaced the identity
    std::atomic<std::uint64_t> renewal_failures{0};  // renewal checks that failed
    std::atomic<std::int64_t> cert_not_after{0};     // the identity's expiry, Unix seconds; 0: unknown
    std::atomic<std::uint64_t> queued{0};            // frames in the memory queue, as of the last sample
};

// An output of the agent. The sink task calls one operation at a time.
class Sink {
public:
    virtual ~Sink() = default;
    virtual asio::awaitable<Result<void>> publish(const Sample& sample) = 0;
    virtual asio::awaitable<Result<void>> shutdown() = 0;
    // How many frames wait on disk, for the service status; null for a sink without a spool.
    virtual std::shared_ptr<const std::atomic<std::uint64_t>> spooled() const { return nullptr; }
    // Its connection's state, for a sink that keeps one; null otherwise.
    virtual std::shared_ptr<const ConnectionStatus> connection_status() const { return nullptr; }
};

using SampleChannel = runtime::Channel<Sample>;

inline constexpr std::size_t sample_channel_capacity = 4;

// What the poll loop keeps of a running sink task.
struct SinkHandle {
    std::string name;
    SampleChannel::Sender sender;
    runtime::TaskHandle task;
    std::shared_ptr<const std::atomic<std::uint64_t>> spooled;
    // Samples dropped because the channel was full (counted by the poll loop, its only writer).
    std::uint64_t dropped = 0;
    // Publications that failed (an advertisement BlueZ refused, say), counted by the sink task.
    std::shared_ptr<const std::atomic<std::uint64_t>> publish_failures;
    std::shared_ptr<const ConnectionStatus> connection;
};

// Starts the task that feeds `sink` from a channel of four samples until the channel closes,
// then shuts the sink down.
SinkHandle spawn(asio::any_io_executor executor, std::string name, std::unique_ptr<Sink> sink);

}  // namespace tarvane_embed::sink
