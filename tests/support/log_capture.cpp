/*
 * Hooks a sink into the agent's logger for as long as the object lives and keeps each formatted
 * line in memory. Logging threads append lines and wake waiters; the test's thread reads copies or
 * waits on the same list, so both sides go through the sink's `lines_mutex`. Output to stdout is
 * off meanwhile.
 */
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

namespace tarvane_embed::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Separate from the mutex that base_sink holds around sink_it_, so that readers can pair it
    // with `changed`.
    mutable std::mutex lines_mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        {
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::move(line));
        }
        changed.notify_all();
    }
    void flush_() override {}
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
    // A filter that does not parse falls back to info.
    log::set_filter(log::Filter::parse(filter).value_or(log::Filter::info()));
    log::set_stdout_enabled(false);
    log::add_sink(sink_);
}

LogCapture::~LogCapture() {
    // Taken out first, so that the lines printed below are not added to meanwhile.
    log::remove_sink(sink_);
    // A failing test shows what the code logged, to tell where it went wrong.
    if (::testing::Test::HasFailure()) {
        for (const auto& line : lines()) std::fprintf(stderr, "  | %s\n", line.c_str());
    }
    log::set_stdout_enabled(true);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::matching(std::initializer_list<std::string_view> needles) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
        // With no needles this holds for every line, so all lines are returned.
        if (std::all_of(needles.begin(), needles.end(),
                        [&](std::string_view n) { return line.find(n) != std::string::npos; })) {
            out.push_back(line);
        }
    }
    return out;
}

std::size_t LogCapture::count(std::string_view needle) const { return matching({needle}).size(); }

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t times) const {
    std::unique_lock lock(sink_->lines_mutex);
    // Lines captured before the call count too: if one match is already there and `times` is 1,
    // this returns at once. Call clear() first to wait for a new line only. The limit is stretched
    // by scaled().
    return sink_->changed.wait_for(lock, scaled(limit), [&] {
        return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), [&](const std::string& l) {
                   return l.find(needle) != std::string::npos;
               })) >= times;
    });
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
}

}  // namespace tarvane_embed::testing
