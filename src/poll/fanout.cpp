#include "poll/fanout.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace tarvane_embed::poll {
namespace {

const log::Logger logger{"tarvane_embed::poll"};

void offer(const Sample& sample, std::optional<sink::SinkHandle>& handle) {
    if (!handle) return;
    auto sent = handle->sender.try_send(sample);
    if (sent) return;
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

std::string sample_summary(const Sample& sample) {
    std::string out = "[";
    out.reserve(sample.readings.size() * 24 + 2);
    bool first = true;
    for (const auto& reading : sample.readings) {
        if (!first) out += ", ";
        first = false;
        if (reading.status.code() == ReadingStatusCode::ok && reading.value) {
            fmt::format_to(std::back_inserter(out), "{}:{}={:.4f}", reading.sensor_idx, reading.name, *reading.value);
        } else {
            fmt::format_to(std::back_inserter(out), "{}:{}={}", reading.sensor_idx, reading.name, reading.status.text());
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
