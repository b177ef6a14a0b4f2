#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "metrics/board.hpp"
#include "modbus/connection.hpp"
#include "runtime/error.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"
#include "sink/sink.hpp"

namespace tarvane_embed::poll {

namespace asio = boost::asio;

using SinkFactory = std::function<asio::awaitable<Result<std::unique_ptr<sink::Sink>>>(const config::AppConfig&)>;

// What the poll loop builds its outputs with, and where its blocking work runs. An empty factory
// means the output is not part of this build: its start is not attempted.
struct Environment {
    asio::any_io_executor blocking_pool;
    SinkFactory make_cloud_sink;
    SinkFactory make_ble_sink;
    // Where the sink tasks and the GPS reader run; empty: on the poll loop's own executor, where
    // they wait while a slave is read (the link waits on that thread for every exchange).
    asio::any_io_executor tasks = {};
    // Readiness, watchdog and status for the service manager; inert by default.
    runtime::ServiceNotifier notifier = {};
    // While a sink is still being built after a third of this, the manager is asked to extend its
    // start-up limit by this much, again every third of it, until start-up ends.
    std::chrono::steady_clock::duration startup_extension = std::chrono::seconds(30);
    // Where each cycle's figures go for the metrics endpoint; none: not kept.
    std::shared_ptr<metrics::Board> metrics = {};
    // How network links connect (slaves with a `link`).
    modbus::NetworkOptions network = {};
};

// Starts the sinks, then turns every tick of the poll timer into one sample until shutdown is
// requested (the value turns true or its sender goes away); then drains the sinks.
// Fails only with "both sinks failed to start".
asio::awaitable<Result<void>> run(config::AppConfig config, runtime::Watch<bool>::Receiver shutdown, Environment env);

}  // namespace tarvane_embed::poll
