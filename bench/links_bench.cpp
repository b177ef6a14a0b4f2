// Links read side by side: one serial slave of 16 uint16 registers on a wire-true pty slave at
// 9600 bit/s (each reply complete only after its wire time, plus a 1 ms turn-around), read in one
// block, and four Modbus TCP slaves of 64 registers each (one block each), one of which answers
// 200 ms late. The poll loop runs back to back (a 1 ms interval, so each sample's time is its
// cycle's end). Reports the cycle with every link against the slowest link alone (goal: within
// 1.1 x) and against the sum of the links alone (what reading them one after another costs).
//   links_bench [CYCLES]     (default 10)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "poll/run.hpp"
#include "runtime/log.hpp"
#include "support/rtu_slave.hpp"
#include "support/tcp_slave.hpp"
#include "support/temp_dir.hpp"

using namespace tarvane_embed;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Meeting point between the sink, which adds an entry for each published sample, and cycle_ms,
// which waits on another thread for enough of them. One mutex guards the times and the flag
// together.
class Arrivals {
public:
    void add(bool all_ok) {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        // Once a sample lacks a value the flag stays false, whatever later samples bring.
        all_ok_ = all_ok_ && all_ok;
        changed_.notify_all();
    }
    // Returns false if the limit passes first. The predicate is checked under the lock before
    // sleeping, so samples that arrived before the call count and no wake-up is lost.
    bool wait(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return times_.size() >= count; });
    }
    // Hands out a copy, so the caller can go through it without holding the lock.
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    bool all_ok() const {
        std::lock_guard lock(mutex_);
        return all_ok_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
    bool all_ok_ = true;
};

// Stands in for the cloud sink and notes when each sample reaches it and whether every reading has
// a value. A sample without readings passes, as all_of is true for an empty range.
class Recording final : public sink::Sink {
public:
    explicit Recording(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
    asio::awaitable<Result<void>> publish(const Sample& sample) override {
        arrivals_->add(std::all_of(sample.readings.begin(), sample.readings.end(),
                                   [](const SensorReading& r) { return r.value.has_value(); }));
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }

private:
    // Shared with cycle_ms, which still reads the record after the poll loop has ended and its
    // sink may be gone.
    std::shared_ptr<Arrivals> arrivals_;
};

// The median time between samples, from the second one on; the first cycle opens the links.
double cycle_ms(const config::AppConfig& config, std::size_t cycles, bool& all_ok) {
    auto arrivals = std::make_shared<Arrivals>();
    // The poll loop and the sink tasks get a context and a thread each, so recording a sample does
    // not hold up the reading of the links.
    asio::io_context poll_io{1}, tasks{1};
    asio::thread_pool pool{2};
    // Starts as false; setting it to true later asks the poll loop to stop.
    auto [tx, rx] = runtime::Watch<bool>::create(false);
    poll::Environment env;
    env.blocking_pool = pool.get_executor();
    env.tasks = tasks.get_executor();
    env.make_cloud_sink = [arrivals](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        co_return std::unique_ptr<sink::Sink>(new Recording(arrivals));
    };
    asio::co_spawn(poll_io, poll::run(config, std::move(rx), std::move(env)), [](std::exception_ptr, Result<void>) {});
    std::thread poll_thread([&] { poll_io.run(); });
    std::thread task_thread([&] {
        // Keeps run() from returning while no task is queued, which is why this context needs an
        // explicit stop() below.
        auto work = asio::make_work_guard(tasks);
        tasks.run();
    });
    // Ten gaps need twelve samples: the gap between the first two is dropped, and the ten that
    // follow end at samples three to twelve.
    arrivals->wait(cycles + 2, std::chrono::seconds(600));
    tx.set(true);
    // The poll loop is joined while the task thread still runs, so work it hands to the sinks on
    // its way out can complete. Stopping tasks first could leave it waiting forever.
    poll_thread.join();
    tasks.stop();
    task_thread.join();
    auto times = arrivals->times();
    std::vector<double> gaps;
    // The upper bound leaves out samples that came in between the end of the wait and the stop, so
    // each run uses at most the requested number of gaps.
    for (std::size_t i = 2; i < times.size() && i < cycles + 2; ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    all_ok = arrivals->all_ok();
    // With an even count this is the upper of the two middle values: for 10 gaps, the sixth
    // smallest.
    return gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t cycles = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 10;
    log::set_filter(*log::Filter::parse("warn"));
    testing::TempDir dir;
    testing::RtuSlave serial(dir / "ttyBench");
    serial.set_wire_true(std::chrono::microseconds(1000));
    std::vector<std::unique_ptr<testing::TcpSlave>> servers;
    for (int i = 0; i < 4; ++i) servers.push_back(std::make_unique<testing::TcpSlave>());
    // Only the last server is slow, which makes it the link expected to set the length of the
    // combined cycle.
    servers[3]->set_reply_delay(std::chrono::milliseconds(200));

    config::AppConfig config;
    config.serial = {serial.path().string(), 9600, 8, 1, "none", 1000, ByteOrder::big_endian};
    config.polling.interval_ms = 1;
    // The limit of 16 words lets one request cover the slave. That is 8 bytes out and 37 back, and
    // 45 bytes of 10 bits at 9600 bit/s take about 46.9 ms, before the gap and turn-around.
    config::SlaveConfig line{1, "line", {}, 16};
    for (std::uint16_t r = 0; r < 16; ++r) {
        // Configured register numbers start at 1 and the slave's addresses at 0, so number r + 1
        // is served from address r.
        line.registers.push_back({static_cast<std::uint16_t>(r + 1), fmt::format("r{}", r), DataType::uint16});
        serial.set_register(r, r);
    }
    config.slaves.push_back(line);
    for (std::uint8_t s = 0; s < 4; ++s) {
        // Unit ids run from 1 to 4, so tcp0 shares id 1 with the serial slave; the link set below
        // tells them apart.
        config::SlaveConfig tcp{static_cast<std::uint8_t>(s + 1), fmt::format("tcp{}", s), {}, 64};
        tcp.link = config::NetworkLink{config::LinkKind::modbus_tcp, "127.0.0.1", servers[s]->port()};
        for (std::uint16_t r = 0; r < 64; ++r) {
            tcp.registers.push_back({static_cast<std::uint16_t>(r + 1), fmt::format("r{}", r), DataType::uint16});
        }
        config.slaves.push_back(tcp);
    }

    std::vector<double> alone;
    // The order must match config.slaves, the serial line first and then tcp0 to tcp3. The loop
    // indexes this array by slave, so a new slave needs a name here.
    const char* names[] = {"serial, 16 registers at 9600 bit/s", "tcp0, 64 registers", "tcp1, 64 registers",
                           "tcp2, 64 registers", "tcp3, 64 registers, 200 ms late"};
    bool ok = true;
    for (std::size_t i = 0; i < config.slaves.size(); ++i) {
        // A copy keeps the serial settings and interval the same, so the runs differ only in their
        // slaves.
        auto one = config;
        one.slaves = {config.slaves[i]};
        bool link_ok = false;
        alone.push_back(cycle_ms(one, cycles, link_ok));
        ok = ok && link_ok;
        std::printf("%-40s alone: %7.1f ms per cycle\n", names[i], alone.back());
    }
    bool all_ok = false;
    const double together = cycle_ms(config, cycles, all_ok);
    const double slowest = *std::max_element(alone.begin(), alone.end());
    const double sum = std::accumulate(alone.begin(), alone.end(), 0.0);
    std::printf("%-40s        %7.1f ms per cycle (medians of %zu cycles)\n", "all five links together", together, cycles);
    // If the links alone took 50, 1, 1, 1 and 200 ms and all together 210 ms, this prints 1.050,
    // and the line for the sum of 253 ms prints 0.830.
    std::printf("against the slowest link alone: %.3f x (goal: within 1.1 x)\n", together / slowest);
    std::printf("against the sum of the links alone (one after another): %.3f x (sum %.1f ms)\n", together / sum, sum);
    std::printf("every reading a value: %s\n", ok && all_ok ? "yes" : "no");
    // The exit status depends only on every reading having a value; missing the 1.1 x goal does
    // not change it.
    return ok && all_ok ? 0 : 1;
}
