#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modbus/health.hpp"

namespace tarvane_embed::metrics {

// What the poll loop knows, as of its last cycle.
struct PollFigures {
    struct Slave {
        std::uint8_t id = 0;
        std::string name;
        modbus::SlaveCounters counters;
        bool offline = false;
    };
    std::vector<Slave> slaves;
    // Cycle time, as a histogram over these bounds (seconds); the last bucket is +Inf.
    static constexpr std::array<double, 11> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    std::array<std::uint64_t, bounds.size() + 1> cycle_buckets{};
    double cycle_seconds_sum = 0;
    std::uint64_t cycles = 0;
    // Ticks given up because cycles fell too far behind (the schedule restarted from now).
    std::uint64_t missed_ticks = 0;
    struct Connection {
        bool connected = false;
        std::uint64_t connects = 0, connect_failures = 0, renewals = 0, renewal_failures = 0;
        std::optional<std::int64_t> cert_not_after;  // Unix seconds
        std::uint64_t queued = 0;
    };
    struct Sink {
        std::string name;
        std::uint64_t dropped = 0;
        std::uint64_t publish_failures = 0;
        std::optional<Connection> connection;
    };
    std::vector<Sink> sinks;
    std::optional<std::uint64_t> spooled_frames;
    // Seconds since the GPS receiver's last fix; none without a receiver or before a fix.
    std::optional<double> gps_fix_age_seconds;

    void observe_cycle(std::chrono::steady_clock::duration took);
};

// The figures a scrape renders, set by the poll loop after each cycle and read by the metrics
// endpoint on another thread: a copy under a lock, held for the copy only.
class Board {
public:
    void set(PollFigures figures);
    PollFigures figures() const;
    // The Prometheus text exposition format (version 0.0.4).
    std::string render() const;

private:
    mutable std::mutex mutex_;
    PollFigures poll_;
};

}  // namespace tarvane_embed::metrics
