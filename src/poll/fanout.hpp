#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"
#include "sink/sink.hpp"
#include "types/types.hpp"

namespace tarvane_embed::poll {

namespace asio = boost::asio;

// Offers an independent copy of `sample` to each present sink, cloud first, without waiting.
// A full or closed channel drops that copy with a warning.
void fanout(const Sample& sample, std::optional<sink::SinkHandle>& cloud, std::optional<sink::SinkHandle>& ble);

inline constexpr auto sink_exit_limit = std::chrono::seconds(10);

// Waits for a sink task to end, at most `limit`; an absent task returns at once.
asio::awaitable<void> await_sink(std::string_view name, std::optional<runtime::TaskHandle> task,
                                 std::chrono::steady_clock::duration limit = sink_exit_limit);

// The one-line summary of a sample: "sample: [0:meter.voltage=230.1000, 1:meter.status=timeout]".
void log_sample(const Sample& sample);

// The bracketed list of entries of that line.
std::string sample_summary(const Sample& sample);

}  // namespace tarvane_embed::poll
