/*
 * Runs each sink as its own task: samples sent through the handle's channel are published one
 * after another, and once the channel closes the sink is shut down. A failed publication is
 * counted and logged, and the loop goes on with the next sample. The failure counter is shared
 * between the task and the handle.
 */
#include "sink/sink.hpp"

#include "runtime/log.hpp"

namespace tarvane_embed::sink {
namespace {

const log::Logger logger{"tarvane_embed::sink"};

// The parameters are taken by value because the coroutine outlives the call to spawn that starts
// it.
asio::awaitable<void> run_sink(std::string name, std::unique_ptr<Sink> sink, SampleChannel::Receiver samples,
                               std::shared_ptr<std::atomic<std::uint64_t>> failures) {
    while (auto sample = co_await samples.receive()) {
        auto published = co_await sink->publish(*sample);
        if (!published) {
            failures->fetch_add(1, std::memory_order_relaxed);
            logger.warn("sink publish failed", {{"sink", name}, {"error", published.error()}});
        }
    }
    logger.info("sink channel closed; running shutdown", {{"sink", name}});
    auto stopped = co_await sink->shutdown();
    if (stopped) {
        logger.info("sink shutdown complete", {{"sink", name}});
    } else {
        logger.warn("sink shutdown error", {{"sink", name}, {"error", stopped.error()}});
    }
}

}  // namespace

SinkHandle spawn(asio::any_io_executor executor, std::string name, std::unique_ptr<Sink> sink) {
    auto [sender, receiver] = SampleChannel::create(sample_channel_capacity);
    // Both status pointers must be fetched before the sink is moved into the task below.
    auto spooled = sink->spooled();
    auto connection = sink->connection_status();
    auto failures = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto task = runtime::spawn(std::move(executor), run_sink(name, std::move(sink), std::move(receiver), failures));
    return SinkHandle{std::move(name), std::move(sender), std::move(task), std::move(spooled), 0, std::move(failures),
                      std::move(connection)};
}

}  // namespace tarvane_embed::sink
