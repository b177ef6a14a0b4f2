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

// An output of the agent. The sink task calls one operation at a time.
class Sink {
public:
    virtual ~Sink() = default;
    virtual asio::awaitable<Result<void>> publish(const Sample& sample) = 0;
    virtual asio::awaitable<Result<void>> shutdown() = 0;
    // How many frames wait on disk, for the service status; null for a sink without a spool.
    virtual std::shared_ptr<const std::atomic<std::uint64_t>> spooled() const { return nullptr; }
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
};

// Starts the task that feeds `sink` from a channel of four samples until the channel closes,
// then shuts the sink down.
SinkHandle spawn(asio::any_io_executor executor, std::string name, std::unique_ptr<Sink> sink);

}  // namespace tarvane_embed::sink
