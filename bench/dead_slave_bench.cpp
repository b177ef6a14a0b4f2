// One dead slave among live ones: four slaves of 16 uint16 registers on a wire-true slave at 9600
// bit/s (each reply complete only after its wire time, plus a 1 ms turn-around), a 1 s time-out,
// the fourth slave silent. The poll loop runs back to back (a 10 ms interval, so each sample's
// time is its cycle's end) with `polling.offline_after_cycles = 2`: the first two cycles read the
// dead slave, the rest only probe it. Reports the cycle time before and once it is offline,
// against a run of the three live slaves alone, and the CPU of rendering one metrics page.
//   dead_slave_bench [OFFLINE_CYCLES]     (default 8)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "metrics/board.hpp"
#include "poll/run.hpp"
#include "runtime/log.hpp"
#include "support/rtu_slave.hpp"
#include "support/temp_dir.hpp"

using namespace tarvane_embed;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The time each sample arrived.
class Arrivals {
public:
    void add() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        changed_.notify_all();
    }
    bool wait(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return times_.size() >= count; });
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

class Recording final : public sink::Sink {
public:
    explicit Recording(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
    asio::awaitable<Result<void>> publish(const Sample&) override {
        arrivals_->add();
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

private:
    std::shared_ptr<Arrivals> arrivals_;
};

struct Run {
    std::vector<double> cycle_ms;  // from the second sample on: the time between samples
    std::string metrics;
};

Run run(const config::AppConfig& config, std::size_t samples, std::shared_ptr<metrics::Board> board) {
    auto arrivals = std::make_shared<Arrivals>();
    asio::io_context poll_io{1}, tasks{1};
    asio::thread_pool pool{2};
    auto [tx, rx] = runtime::Watch<bool>::create(false);
    poll::Environment env;
    env.blocking_pool = pool.get_executor();
    env.tasks = tasks.get_executor();
    env.metrics = board;
    env.make_cloud_sink = [arrivals](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        co_return std::unique_ptr<sink::Sink>(new Recording(arrivals));
    };
    bool done = false;
    asio::co_spawn(poll_io, poll::run(config, std::move(rx), std::move(env)), [&](std::exception_ptr, Result<void>) { done = true; });
    std::thread poll_thread([&] { poll_io.run(); });
    std::thread task_thread([&] {
        auto work = asio::make_work_guard(tasks);
        tasks.run();
    });
    arrivals->wait(samples, std::chrono::seconds(600));
    tx.set(true);
    poll_thread.join();
    tasks.stop();
    task_thread.join();
    Run out;
    auto times = arrivals->times();
    for (std::size_t i = 1; i < times.size() && i < samples; ++i) {
        out.cycle_ms.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    if (board) out.metrics = board->render();
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int offline_cycles = argc > 1 ? std::atoi(argv[1]) : 8;
    if (offline_cycles < 2) {
        std::fprintf(stderr, "usage: dead_slave_bench [OFFLINE_CYCLES >= 2]\n");
        return 2;
    }
    log::set_filter(*log::Filter::parse("warn"));
    testing::TempDir dir;
    testing::RtuSlave slave(dir / "ttyBench");
    slave.set_wire_true(std::chrono::microseconds(1000));
    config::AppConfig config;
    config.serial = {slave.path().string(), 9600, 8, 1, "none", 1000, ByteOrder::big_endian};
    config.polling.interval_ms = 10;
    for (std::uint8_t s = 1; s <= 4; ++s) {
        config::SlaveConfig one{s, fmt::format("slave{}", s), {}};
        for (std::uint16_t r = 0; r < 16; ++r) {
            const auto address = static_cast<std::uint16_t>(100 * s + r);
            one.registers.push_back({static_cast<std::uint16_t>(address + 1), fmt::format("r{}", r), DataType::uint16});
            slave.set_register(address, r);
            if (s == 4) slave.set_silent(address);
        }
        config.slaves.push_back(std::move(one));
    }
    auto live = config;
    live.slaves.pop_back();
    auto live_run = run(live, 6, nullptr);

    config.polling.offline_after_cycles = 2;
    auto board = std::make_shared<metrics::Board>();
    // Two cycles with the dead slave read, then the ones with it offline (its probes 10 s apart).
    auto dead_run = run(config, static_cast<std::size_t>(3 + offline_cycles), board);
    const double live_ms = median(live_run.cycle_ms);
    std::vector<double> before(dead_run.cycle_ms.begin(), dead_run.cycle_ms.begin() + 1);
    std::vector<double> offline(dead_run.cycle_ms.begin() + 1, dead_run.cycle_ms.end());

    // A scrape's rendering, on this thread.
    const int renders = 2000;
    double cpu = cpu_seconds();
    std::size_t bytes = 0;
    for (int i = 0; i < renders; ++i) bytes += board->render().size();
    const double render_us = (cpu_seconds() - cpu) / renders * 1e6;

    std::printf("three live slaves alone: %.1f ms per cycle (median of %zu)\n", live_ms, live_run.cycle_ms.size());
    std::printf("with the dead slave read: %.1f ms per cycle (%.2f x)\n", median(before), median(before) / live_ms);
    std::printf("with it offline: %.1f ms per cycle (median of %zu, %.3f x the live slaves')\n", median(offline),
                offline.size(), median(offline) / live_ms);
    std::printf("metrics page: %zu bytes, %.1f us CPU to render\n", bytes / renders, render_us);
    return 0;
}
