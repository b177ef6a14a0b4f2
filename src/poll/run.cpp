#include "poll/run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "gps/reader.hpp"
#include "modbus/connection.hpp"
#include "poll/classify.hpp"
#include "poll/fanout.hpp"
#include "runtime/log.hpp"

namespace tarvane_embed::poll {
namespace {

const log::Logger logger{"tarvane_embed::poll"};

struct Sensor {
    std::uint8_t sensor_idx;
    std::string name;
};

std::vector<Sensor> sensor_list(const config::AppConfig& config) {
    std::vector<Sensor> sensors;
    for (const auto& slave : config.slaves) {
        for (const auto& reg : slave.registers) {
            sensors.push_back({static_cast<std::uint8_t>(sensors.size()), config::sensor_name(slave, reg)});
        }
    }
    return sensors;
}

std::vector<SensorReading> serial_error_readings(const std::vector<Sensor>& sensors, const std::string& detail) {
    std::vector<SensorReading> readings;
    readings.reserve(sensors.size());
    for (const auto& sensor : sensors) {
        readings.push_back({sensor.name, sensor.sensor_idx, std::nullopt, ReadingStatus::serial_error(detail)});
    }
    return readings;
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The timer period; absurd settings are capped so that schedule arithmetic cannot overflow.
std::chrono::steady_clock::duration period_of(std::uint64_t interval_ms) {
    constexpr std::uint64_t cap_ms = 100ull * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(interval_ms, 1, cap_ms));
}

// A start-up step that may wait long (the BLE sink waits on the bus and BlueZ within its own
// limits, minutes in all) tells the service manager it is alive, so that the manager's start-up
// limit never ends a start-up that the agent's own limits still allow.
asio::awaitable<void> keep_start_alive(runtime::ServiceNotifier& notifier, std::string status,
                                       std::chrono::steady_clock::duration extension) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(extension).count();
    for (;;) {
        timer.expires_after(extension / 3);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        notifier.notify(fmt::format("EXTEND_TIMEOUT_USEC={}\nSTATUS=starting: {}", usec, status));
    }
}

asio::awaitable<std::optional<sink::SinkHandle>> start_sink(const char* name, const SinkFactory& factory,
                                                            const config::AppConfig& config,
                                                            std::string_view failure_message, Environment& env,
                                                            std::string waiting_for) {
    using namespace asio::experimental::awaitable_operators;
    if (!factory) co_return std::nullopt;  // this output is not part of the build
    auto executor = env.tasks ? env.tasks : co_await asio::this_coro::executor;
    auto raced = co_await (factory(config) ||
                           keep_start_alive(env.notifier, std::move(waiting_for), env.startup_extension));
    if (raced.index() != 0) co_return std::nullopt;  // not reached: the keep-alive never ends first
    auto built = std::move(std::get<0>(raced));
    if (!built) {
        logger.error(failure_message, {{"error", built.error().full_text()}});
        co_return std::nullopt;
    }
    co_return sink::spawn(executor, name, std::move(*built));
}

class PollLoop {
public:
    PollLoop(config::AppConfig config, Environment env)
        : config_(std::move(config)), env_(std::move(env)), sensors_(sensor_list(config_)) {}

    asio::awaitable<Result<void>> run(runtime::Watch<bool>::Receiver shutdown) {
        using namespace asio::experimental::awaitable_operators;

        auto tasks = env_.tasks ? env_.tasks : co_await asio::this_coro::executor;
        cloud_ = co_await start_sink("cloud", env_.make_cloud_sink, config_,
                                     "failed to start cloud sink; continuing with BLE only", env_,
                                     "building the cloud sink");
        ble_ = co_await start_sink("ble", env_.make_ble_sink, config_,
                                   "failed to start BLE sink; continuing with cloud only", env_,
                                   "waiting for the system bus and BlueZ (BLE sink)");
        if (!cloud_ && !ble_) co_return err("both sinks failed to start");
        if (config_.gps.enabled) {
            gps_ = gps::GpsReader::start(config_.gps.port.value_or(""), config_.gps.baud_rate, tasks,
                                         env_.blocking_pool);
        }

        warn_if_watchdog_too_short();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto period = period_of(config_.polling.interval_ms);
        auto next_tick = std::chrono::steady_clock::now();
        env_.notifier.notify("READY=1\nSTATUS=" + status_line());
        last_feed_ = next_tick;
        for (;;) {
            // The request is looked at before each wait, so one made during a cycle is seen here.
            if (shutdown.current() || shutdown.sender_gone()) break;
            // The watchdog is fed from this loop only, so a loop that stops turning stops feeding it;
            // a long period between ticks gets feeds of its own.
            auto feed_due = feed_interval() ? last_feed_ + *feed_interval() : next_tick;
            timer.expires_at(std::min(next_tick, feed_due));
            auto woke = co_await (shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (woke.index() == 0) continue;
            if (std::chrono::steady_clock::now() < next_tick) {
                feed_watchdog(false);
                continue;
            }
            // Ticks stay on the start + k * period grid: a late cycle is followed by the missed
            // ticks back to back, and none is skipped.
            next_tick += period;
            auto started = std::chrono::steady_clock::now();
            co_await cycle();
            last_cycle_ = std::chrono::steady_clock::now() - started;
            feed_watchdog(true);
        }

        env_.notifier.notify("STOPPING=1\nSTATUS=stopping: draining the sinks");
        logger.info("poll: shutdown signal received, exiting loop");
        std::optional<runtime::TaskHandle> cloud_task, ble_task;
        if (cloud_) {
            cloud_->sender.close();
            cloud_task = std::move(cloud_->task);
        }
        if (ble_) {
            ble_->sender.close();
            ble_task = std::move(ble_->task);
        }
        co_await await_sink("cloud", std::move(cloud_task));
        co_await await_sink("ble", std::move(ble_task));
        logger.info("poll: all sinks drained");
        connection_.reset();
        // The reader task keeps running until the process ends; only the handle goes here.
        gps_.reset();
        co_return Result<void>{};
    }

private:
    asio::awaitable<void> cycle() {
        ++seq_;
        logger.info("poll tick", {{"seq", seq_}, {"modbus_open", connection_.has_value()}});

        if (!connection_) {
            auto opened = co_await modbus::ModbusConnection::connect(config_.serial, env_.blocking_pool);
            if (!opened) {
                // `error` is the outermost step; `cause` what lay under it, nearest first.
                logger.error("serial open failed; emitting error sample",
                             {{"error", opened.error()}, {"cause", opened.error().causes_text()}});
                Sample sample{seq_, utc_now(), serial_error_readings(sensors_, opened.error().message()), latest_fix()};
                fanout(sample, cloud_, ble_);
                co_return;
            }
            connection_.emplace(std::move(*opened));
        }

        std::vector<SensorReading> readings;
        readings.reserve(sensors_.size());
        std::optional<std::string> lost;
        std::uint8_t sensor_idx = 0;
        auto progress = [this] { feed_on_progress(); };
        for (const auto& slave : config_.slaves) {
            feed_on_progress();
            auto slave_readings = connection_->read_slave(slave, progress);
            if (!slave_readings) {
                lost = slave_readings.error().message();
                break;
            }
            auto count = std::min(slave_readings->size(), slave.registers.size());
            for (std::size_t i = 0; i < count; ++i) {
                auto [status, value] = classify_register((*slave_readings)[i]);
                readings.push_back({config::sensor_name(slave, slave.registers[i]), sensor_idx, value, std::move(status)});
                if (sensor_idx < 255) ++sensor_idx;
            }
        }
        if (lost) {
            connection_.reset();
            readings = serial_error_readings(sensors_, *lost);
        }

        Sample sample{seq_, utc_now(), std::move(readings), latest_fix()};
        log_sample(sample);
        fanout(sample, cloud_, ble_);
    }

    std::optional<GpsFix> latest_fix() const { return gps_ ? gps_->latest_fix() : std::nullopt; }

    std::optional<std::chrono::microseconds> feed_interval() const { return env_.notifier.feed_interval(); }

    // Every finished exchange is progress. Fed at most every quarter of the watchdog period, so
    // the feeds come at least every half period as long as one register's read takes less than
    // a quarter (a loop stuck in one read stops feeding).
    void feed_on_progress() {
        auto interval = feed_interval();
        if (interval && std::chrono::steady_clock::now() - last_feed_ >= *interval / 2) feed_watchdog(false);
    }

    void warn_if_watchdog_too_short() const {
        auto interval = feed_interval();
        if (!interval) return;
        auto worst = modbus::worst_register_time(config_.serial);
        if (worst <= *interval) return;
        using std::chrono::duration_cast;
        using Ms = std::chrono::milliseconds;
        logger.warn("one register's read can outlast half the watchdog period; raise WatchdogSec or lower serial.timeout_ms",
                    {{"worst_case_ms", worst == std::chrono::steady_clock::duration::max()
                                           ? std::string("unlimited")
                                           : std::to_string(duration_cast<Ms>(worst).count())},
                     {"watchdog_ms", duration_cast<Ms>(2 * *interval).count()},
                     {"timeout_ms", config_.serial.timeout_ms}});
    }

    // Feeds the watchdog, with the status line after a cycle.
    void feed_watchdog(bool after_cycle) {
        if (!env_.notifier.enabled()) return;
        last_feed_ = std::chrono::steady_clock::now();
        std::string message = feed_interval() ? "WATCHDOG=1" : "";
        if (after_cycle) message += (message.empty() ? "STATUS=" : "\nSTATUS=") + status_line();
        if (!message.empty()) env_.notifier.notify(message);
    }

    std::string status_line() const {
        const char* sinks = cloud_ && ble_ ? "cloud+ble" : cloud_ ? "cloud" : "ble";
        if (seq_ == 0) return fmt::format("polling, sinks {}, no cycle yet", sinks);
        auto line = fmt::format("cycle {}, sinks {}, last cycle {} ms", seq_, sinks,
                                std::chrono::duration_cast<std::chrono::milliseconds>(last_cycle_).count());
        if (cloud_ && cloud_->spooled) line += fmt::format(", {} frames spooled", cloud_->spooled->load());
        return line;
    }

    config::AppConfig config_;
    Environment env_;
    std::vector<Sensor> sensors_;
    std::optional<sink::SinkHandle> cloud_;
    std::optional<sink::SinkHandle> ble_;
    std::optional<gps::GpsReader> gps_;
    std::optional<modbus::ModbusConnection> connection_;
    std::uint32_t seq_ = 0;
    std::chrono::steady_clock::time_point last_feed_;
    std::chrono::steady_clock::duration last_cycle_{};
};

}  // namespace

asio::awaitable<Result<void>> run(config::AppConfig config, runtime::Watch<bool>::Receiver shutdown, Environment env) {
    PollLoop loop(std::move(config), std::move(env));
    co_return co_await loop.run(std::move(shutdown));
}

}  // namespace tarvane_embed::poll
