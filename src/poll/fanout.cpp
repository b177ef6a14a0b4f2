#include "poll/fanout.hpp"

#include <charconv>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tarvane_embed::poll {
namespace {

const log::Logger logger{"tarvane_embed::poll"};

void offer(const Sample& sample, std::optional<sink::SinkHandle>& handle) {
    if (!handle) return;
    auto sent = handle->sender.try_send(sample);
    if (sent) return;
    ++handle->dropped;
    std::string_view reason = sent.error() == runtime::SendError::full ? "no available capacity" : "channel closed";
    logger.warn("channel full; dropping sample for this sink", {{"sink", handle->name}, {"error", reason}});
}

}  // namespace

void fanout(const Sample& sample, std::optional<sink::SinkHandle>& cloud, std::optional<sink::SinkHandle>& ble) {
    offer(sample, cloud);
    offer(sample, ble);
}

asio::awaitable<void> await_sink(std::string_view name_view, std::optional<runtime::TaskHandle> task,
                                 std::chrono::steady_clock::duration limit) {
    std::string name(name_view);
    if (!task) co_return;
    logger.info("awaiting sink task", {{"sink", name}});
    auto joined = co_await task->join_for(limit);
    switch (joined.kind) {
        case runtime::JoinResult::Kind::finished:
            logger.info("sink task exited", {{"sink", name}});
            break;
        case runtime::JoinResult::Kind::failed:
            logger.warn("sink task panicked", {{"sink", name}, {"error", joined.what}});
            break;
        case runtime::JoinResult::Kind::timed_out:
            logger.warn("sink task did not exit within 10s; abandoning", {{"sink", name}});
            break;
    }
}

// "index:name=value" per reading, the value with four decimals. Written piece by piece rather than
// through a format string: the line is built on the poll thread for every sample, and a format
// string parsed 64 times cost more than the rest of the line.
std::string sample_summary(const Sample& sample) {
    std::string out = "[";
    out.reserve(sample.readings.size() * 24 + 2);
    bool first = true;
    for (const auto& reading : sample.readings) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format_int(reading.sensor_idx).c_str();
        out += ':';
        out += reading.name;
        out += '=';
        if (reading.status.code() == ReadingStatusCode::ok && reading.value) {
            // Fixed notation of the largest double: 309 digits, the sign, the point and four decimals.
            char digits[320];
            auto written = std::to_chars(digits, digits + sizeof digits, *reading.value, std::chars_format::fixed, 4);
            out.append(digits, written.ptr);
        } else {
            out += reading.status.text();
        }
    }
    out += ']';
    return out;
}

void log_sample(const Sample& sample) {
    if (!logger.enabled(log::Level::info)) return;
    logger.info("sample: " + sample_summary(sample), {{"seq", sample.seq}, {"count", sample.readings.size()}});
}

}  // namespace tarvane_embed::poll
