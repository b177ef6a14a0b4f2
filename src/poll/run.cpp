#include "poll/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "gps/reader.hpp"
#include "modbus/connection.hpp"
#include "poll/classify.hpp"
#include "poll/fanout.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace tarvane_embed::poll {
namespace {

const log::Logger logger{"tarvane_embed::poll"};

struct Sensor {
    std::uint8_t sensor_idx;
    std::string name;
};

// Numbers the registers across all slaves: with 3 registers on the first slave and 2 on the
// second, the second starts at index 3. The walk must keep the same order as the one in cycle(),
// because both number sensors by position.
std::vector<Sensor> sensor_list(const config::AppConfig& config) {
    std::vector<Sensor> sensors;
    for (const auto& slave : config.slaves) {
        for (const auto& reg : slave.registers) {
            sensors.push_back({static_cast<std::uint8_t>(sensors.size()), config::sensor_name(slave, reg)});
        }
    }
    return sensors;
}

// One reading per configured sensor, each without a value and with the same detail, so a failed
// cycle still reports on every sensor.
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
    // A hundred years is about 3.2e18 ns, below the 9.2e18 that a signed 64-bit count can hold.
    // The lower bound turns an interval of 0 into 1 ms, so that next_tick moves forward after
    // every cycle.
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

// A factory's outcome with whatever it threw turned into an error: a branch of the start-up race
// must end the race however it ends, or the keep-alive beside it would hold the start for ever.
asio::awaitable<Result<std::unique_ptr<sink::Sink>>> guarded(const SinkFactory& factory, const config::AppConfig& config) {
    try {
        auto building = factory(config);
        co_return co_await std::move(building);
    } catch (const std::bad_alloc&) {
        co_return err("sink start ran out of memory");
    } catch (const std::exception& e) {
        co_return err(fmt::format("sink start failed: {}", e.what()));
    }
}

// How a sink's start ended.
enum class Started { built, failed, stopped };

asio::awaitable<std::pair<Started, std::optional<sink::SinkHandle>>> start_sink(
    const char* name, const SinkFactory& factory, const config::AppConfig& config, std::string_view failure_message,
    Environment& env, std::string waiting_for, runtime::Watch<bool>::Receiver& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    if (!factory) co_return std::pair{Started::failed, std::nullopt};  // this output is not part of the build
    if (shutdown.current() || shutdown.sender_gone()) co_return std::pair{Started::stopped, std::nullopt};
    auto executor = env.tasks ? env.tasks : co_await asio::this_coro::executor;
    // A stop requested meanwhile ends the start at once: the factory is cancelled where it waits.
    auto raced = co_await (guarded(factory, config) ||
                           keep_start_alive(env.notifier, std::move(waiting_for), env.startup_extension) ||
                           shutdown.changed());
    if (raced.index() != 0) co_return std::pair{Started::stopped, std::nullopt};
    auto built = std::move(std::get<0>(raced));
    if (!built) {
        logger.error(failure_message, {{"error", built.error().full_text()}});
        co_return std::pair{Started::failed, std::nullopt};
    }
    co_return std::pair{Started::built, sink::spawn(executor, name, std::move(*built))};
}

// The longest a schedule may fall behind and still be caught up tick by tick: a hiccup is caught
// up, a debt (a bus slower than the interval, a suspended process) is not. At most four ticks (what
// a sink's channel holds, so a catch-up is not dropped there) and at most two seconds, but always
// one tick.
std::chrono::steady_clock::duration catch_up_limit(std::chrono::steady_clock::duration period) {
    auto ticks = std::min<std::chrono::steady_clock::duration>(4 * period, std::chrono::seconds(2));
    return std::max(period, ticks);
}

// The thread of one network link: its exchanges wait on its socket there while the serial line's
// wait on the poll thread, so the links of a cycle are read at the same time. One job at a time;
// the destructor waits for the one running, if any.
class LinkThread {
public:
    LinkThread() : thread_([this] { serve(); }) {}
    ~LinkThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;

    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
        }
        wake_.notify_one();
    }

private:
    void serve() {
        ::pthread_setname_np(::pthread_self(), "modbus-link");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || job_; });
                if (!job_) return;
                job = std::exchange(job_, nullptr);
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stopping_ = false;
    std::thread thread_;
};

// What a cycle's reads made of each register of one slave, in its order.
using SlaveResults = std::vector<Classification>;

// A network link: the slaves that name it, its connection (absent until opened, and again after a
// failure, so the next tick opens it) and its thread. Touched by its thread during a cycle and by
// the poll loop only between the cycle's join and the next start.
struct NetworkLinkState {
    config::NetworkLink link;
    std::vector<std::size_t> slaves;  // positions in the configuration
    std::optional<modbus::ModbusConnection> connection;
    std::vector<SlaveResults> results;  // this cycle's, one per slave of the link
    // Why this cycle's reads on the link failed as a whole (no connection, the link lost).
    std::optional<std::string> failure;
    std::unique_ptr<LinkThread> thread;  // last: it stops first, while the rest still exists
};

class PollLoop {
public:
    PollLoop(config::AppConfig config, Environment env)
        : config_(std::move(config)), env_(std::move(env)), sensors_(sensor_list(config_)) {
        for (std::size_t s = 0; s < config_.slaves.size(); ++s) {
            const auto& link = config_.slaves[s].link;
            if (!link) {
                serial_slaves_.push_back(s);
                continue;
            }
            auto same = std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l.link == *link; });
            if (same == links_.end()) {
                links_.push_back(NetworkLinkState{*link, {}, std::nullopt, {}, std::nullopt, nullptr});
                same = links_.end() - 1;
            }
            same->slaves.push_back(s);
        }
        for (auto& link : links_) link.thread = std::make_unique<LinkThread>();
    }

    asio::awaitable<Result<void>> run(runtime::Watch<bool>::Receiver shutdown) {
        using namespace asio::experimental::awaitable_operators;

        auto tasks = env_.tasks ? env_.tasks : co_await asio::this_coro::executor;
        warn_of_duplicate_names();
        auto [cloud_start, cloud] = co_await start_sink("cloud", env_.make_cloud_sink, config_,
                                                        "failed to start cloud sink; continuing with BLE only", env_,
                                                        "building the cloud sink", shutdown);
        cloud_ = std::move(cloud);
        auto ble_start = Started::stopped;
        if (cloud_start != Started::stopped) {
            auto [started, ble] = co_await start_sink("ble", env_.make_ble_sink, config_,
                                                      "failed to start BLE sink; continuing with cloud only", env_,
                                                      "waiting for the system bus and BlueZ (BLE sink)", shutdown);
            ble_start = started;
            ble_ = std::move(ble);
        }
        if (cloud_start == Started::stopped || ble_start == Started::stopped) {
            env_.notifier.notify("STOPPING=1\nSTATUS=stopping during start-up");
            logger.info("poll: shutdown requested during start-up");
            co_return co_await drain();
        }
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
            auto ended = std::chrono::steady_clock::now();
            last_cycle_ = ended - started;
            // A debt is not caught up: past the limit the schedule starts again from now. Said at
            // most every ten minutes (with the restarts since), so that a bus that is always too
            // slow, or slaves that keep timing out, give one line, not one a cycle.
            if (ended - next_tick > catch_up_limit(period)) {
                ++restarts_;
                missed_ticks_ += static_cast<std::uint64_t>((ended - next_tick) / period);
                if (!last_restart_warning_ || ended - *last_restart_warning_ >= std::chrono::minutes(10)) {
                    using Ms = std::chrono::milliseconds;
                    logger.warn("poll cycles outlast the interval; the schedule restarts from now",
                                {{"cycle_ms", std::chrono::duration_cast<Ms>(last_cycle_).count()},
                                 {"interval_ms", config_.polling.interval_ms},
                                 {"behind_ms", std::chrono::duration_cast<Ms>(ended - next_tick).count()},
                                 {"restarts", restarts_}});
                    last_restart_warning_ = ended;
                    restarts_ = 0;
                }
                next_tick = ended;
            }
            publish_figures();
            feed_watchdog(true);
        }

        env_.notifier.notify("STOPPING=1\nSTATUS=stopping: draining the sinks");
        logger.info("poll: shutdown signal received, exiting loop");
        co_return co_await drain();
    }

private:
    // Closes the sample channels and waits for the sinks in turn.
    asio::awaitable<Result<void>> drain() {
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
        for (auto& link : links_) link.connection.reset();
        // The reader task keeps running until the process ends; only the handle goes here.
        gps_.reset();
        co_return Result<void>{};
    }

    // Two registers of one name merge in the cloud frame (the later value stays); said at start.
    void warn_of_duplicate_names() const {
        std::map<std::string_view, std::size_t> seen;
        for (const auto& sensor : sensors_) ++seen[sensor.name];
        for (const auto& [name, count] : seen) {
            if (count < 2) continue;
            logger.warn("duplicate sensor name; the cloud frame keeps the last of its values",
                        {{"name", std::string(name)}, {"registers", count}});
        }
    }

    asio::awaitable<void> cycle() {
        ++seq_;
        logger.info("poll tick", {{"seq", seq_}, {"modbus_open", connection_.has_value()}});

        // The network links go first, so that their exchanges run while the serial line's do.
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<LinkJoin> join;
        if (!links_.empty()) join = std::make_shared<LinkJoin>(links_.size(), executor);
        for (auto& link : links_) {
            link.thread->run([this, &link, join, executor] {
                read_network_link(link);
                asio::post(executor, [join] {
                    if (--join->pending == 0) join->done.cancel();
                });
            });
        }

        std::vector<SlaveResults> serial_results(serial_slaves_.size());
        std::optional<std::string> serial_failure;
        if (!serial_slaves_.empty() && !connection_) {
            auto opened = co_await modbus::ModbusConnection::connect(config_.serial, env_.blocking_pool);
            if (!opened) {
                // `error` is the outermost step; `cause` what lay under it, nearest first.
                logger.error("serial open failed; emitting error sample",
                             {{"error", opened.error()}, {"cause", opened.error().causes_text()}});
                if (links_.empty()) {
                    Sample sample{seq_, utc_now(), serial_error_readings(sensors_, opened.error().message()),
                                  latest_fix(), std::chrono::steady_clock::now(), runtime::wall_clock_set()};
                    fanout(sample, cloud_, ble_);
                    co_return;
                }
                serial_failure = opened.error().message();
            } else {
                connection_.emplace(std::move(*opened));
            }
        }
        if (connection_) {
            serial_failure = read_slaves(*connection_, serial_slaves_, serial_results, true);
            if (serial_failure) connection_.reset();
        }
        // The watchdog is fed while the links make progress (an exchange finished on any of them):
        // a cycle that is long on network links keeps it fed, one whose links stop does not.
        for (auto seen = link_progress_.load(); join && join->pending > 0;) {
            auto interval = feed_interval();
            join->done.expires_at(interval ? std::chrono::steady_clock::now() + *interval / 4
                                           : std::chrono::steady_clock::time_point::max());
            co_await join->done.async_wait(asio::as_tuple(asio::use_awaitable));
            if (auto progress = link_progress_.load(); progress != seen) {
                seen = progress;
                feed_on_progress();
            }
        }

        // Readings in configuration order; a link that failed as a whole reports each of its
        // sensors as `serial_error`, with what failed.
        std::vector<const SlaveResults*> results(config_.slaves.size(), nullptr);
        std::vector<const std::optional<std::string>*> failures(config_.slaves.size(), &serial_failure);
        for (std::size_t k = 0; k < serial_slaves_.size(); ++k) results[serial_slaves_[k]] = &serial_results[k];
        for (const auto& link : links_) {
            for (std::size_t k = 0; k < link.slaves.size(); ++k) {
                results[link.slaves[k]] = &link.results[k];
                failures[link.slaves[k]] = &link.failure;
            }
        }
        std::vector<SensorReading> readings;
        readings.reserve(sensors_.size());
        for (std::size_t s = 0; s < config_.slaves.size(); ++s) {
            const auto& failure = *failures[s];
            for (std::size_t i = 0; i < config_.slaves[s].registers.size(); ++i) {
                const auto& sensor = sensors_[readings.size()];
                if (failure) {
                    readings.push_back({sensor.name, sensor.sensor_idx, std::nullopt, ReadingStatus::serial_error(*failure)});
                } else if (i < results[s]->size()) {
                    const auto& classified = (*results[s])[i];
                    readings.push_back({sensor.name, sensor.sensor_idx, classified.value, classified.status});
                } else {
                    readings.push_back({sensor.name, sensor.sensor_idx, std::nullopt, ReadingStatus::decode_error("unknown")});
                }
            }
        }

        Sample sample{seq_, utc_now(), std::move(readings), latest_fix(), std::chrono::steady_clock::now(),
                      runtime::wall_clock_set()};
        log_sample(sample);
        fanout(sample, cloud_, ble_);
    }

    // The network links of a cycle still reading; the last to finish ends the wait.
    struct LinkJoin {
        LinkJoin(std::size_t links, const asio::any_io_executor& executor)
            : pending(links), done(executor, std::chrono::steady_clock::time_point::max()) {}
        std::size_t pending;
        asio::steady_timer done;
    };

    // One cycle of a network link, on its thread: opens the connection when there is none, then
    // reads the link's slaves in order.
    void read_network_link(NetworkLinkState& link) {
        link.failure.reset();
        link.results.assign(link.slaves.size(), {});
        try {
            // A server that dropped the connection while the link was idle costs no cycle: it is
            // opened again at once.
            if (link.connection && link.connection->closed_by_peer()) {
                logger.info("modbus link closed by the far end while idle; reconnecting", {{"link", link.link.text()}});
                link.connection.reset();
            }
            if (!link.connection) {
                auto opened = modbus::ModbusConnection::connect_network(link.link, config_.serial, env_.network);
                if (!opened) {
                    logger.error("modbus link connect failed; its sensors report serial_error",
                                 {{"link", link.link.text()},
                                  {"error", opened.error()},
                                  {"cause", opened.error().causes_text()}});
                    link.failure = opened.error().message();
                    return;
                }
                link.connection.emplace(std::move(*opened));
            }
            link.failure = read_slaves(*link.connection, link.slaves, link.results, false);
        } catch (const std::exception& e) {
            logger.error("modbus link read failed", {{"link", link.link.text()}, {"error", std::string(e.what())}});
            link.failure = "modbus link read failed";
        }
        if (link.failure) link.connection.reset();
    }

    // Reads `slaves` (positions in the configuration) over `connection`, each slave's results
    // into `out` in the same order, keeping their health; the message of a lost link, if it was
    // lost. `feeds`: on the poll thread, where each exchange feeds the watchdog.
    std::optional<std::string> read_slaves(modbus::ModbusConnection& connection, const std::vector<std::size_t>& slaves,
                                           std::vector<SlaveResults>& out, bool feeds) {
        std::function<void()> progress = [this] { link_progress_.fetch_add(1, std::memory_order_relaxed); };
        if (feeds) progress = [this] { feed_on_progress(); };
        for (std::size_t k = 0; k < slaves.size(); ++k) {
            const auto& slave = config_.slaves[slaves[k]];
            auto& health = health_[slaves[k]];
            auto& results = out[k];
            if (feeds) feed_on_progress();
            if (health.offline) {
                auto probed = probe(connection, slave, health, progress);
                if (!probed) return probed.error().error.message();
                if (health.offline) {
                    // Still offline: what the probe read (if it was due), the rest not polled.
                    for (std::size_t i = 0; i < slave.registers.size(); ++i) {
                        results.push_back(i < probed->size() ? classify_register((*probed)[i])
                                                             : Classification{ReadingStatus::timeout(), std::nullopt});
                    }
                    continue;
                }
            }
            auto slave_readings = connection.read_slave(slave, progress, &health.counters);
            if (!slave_readings) return slave_readings.error().error.message();
            note_health(slave, health, *slave_readings);
            auto count = std::min(slave_readings->size(), slave.registers.size());
            for (std::size_t i = 0; i < count; ++i) results.push_back(classify_register((*slave_readings)[i]));
        }
        return std::nullopt;
    }

    // One slave's health: its counters, and whether it is offline (isolated: polled only by a
    // probe, its readings `timeout` without a request meanwhile).
    struct SlaveHealth {
        modbus::SlaveCounters counters;
        std::uint64_t timed_out_cycles = 0;  // cycles in a row in which every read timed out
        bool offline = false;
        std::chrono::steady_clock::time_point offline_since{};
        std::chrono::steady_clock::time_point next_probe{};
        std::chrono::milliseconds probe_interval{0};
    };

    // The cycle's look at an offline slave: nothing before its probe is due; then its first
    // register. A good answer brings it back (its registers are then read in this cycle); an
    // error is a lost link.
    modbus::LinkResult<std::vector<RegisterReading>> probe(modbus::ModbusConnection& connection,
                                                           const config::SlaveConfig& slave, SlaveHealth& health,
                                                           const std::function<void()>& progress) {
        using std::chrono::duration_cast;
        using Ms = std::chrono::milliseconds;
        auto now = std::chrono::steady_clock::now();
        if (now < health.next_probe) {
            ++health.counters.consecutive_failed_cycles;
            logger.info("slave offline; not polled",
                        {{"slave_id", slave.id}, {"next_probe_ms", duration_cast<Ms>(health.next_probe - now).count()}});
            return std::vector<RegisterReading>{};
        }
        config::SlaveConfig first = slave;
        first.registers.resize(std::min<std::size_t>(1, first.registers.size()));
        auto probed = connection.read_slave(first, progress, &health.counters);
        if (!probed) return probed;
        // Any answer (a value, or an exception the slave sends back) means it is there again.
        if (!probed->empty() && probed->front().failure != FailureKind::timed_out) {
            logger.info("slave answers again; back online",
                        {{"slave_id", slave.id},
                         {"offline_ms", duration_cast<Ms>(std::chrono::steady_clock::now() - health.offline_since).count()}});
            health.offline = false;
            health.timed_out_cycles = 0;
            return std::vector<RegisterReading>{};
        }
        health.probe_interval = std::min(2 * health.probe_interval, Ms(config_.polling.offline_probe_max_ms));
        health.next_probe = std::chrono::steady_clock::now() + health.probe_interval;
        health.counters.consecutive_failed_cycles += 1;
        logger.info("slave offline; probe not answered",
                    {{"slave_id", slave.id}, {"next_probe_ms", health.probe_interval.count()}});
        return probed;
    }

    // Counts the cycle's outcome for the slave and takes it offline after too many cycles of
    // time-outs (when the configuration asks for it).
    void note_health(const config::SlaveConfig& slave, SlaveHealth& health, const std::vector<RegisterReading>& read) {
        bool any_good = std::any_of(read.begin(), read.end(), [](const auto& r) { return r.value.has_value(); });
        bool all_timed_out = !read.empty() && std::all_of(read.begin(), read.end(), [](const auto& r) {
            return r.failure == FailureKind::timed_out;
        });
        health.counters.consecutive_failed_cycles = any_good ? 0 : health.counters.consecutive_failed_cycles + 1;
        health.timed_out_cycles = all_timed_out ? health.timed_out_cycles + 1 : 0;
        const auto& after = config_.polling.offline_after_cycles;
        if (!after || health.offline || health.timed_out_cycles < *after) return;
        health.offline = true;
        health.offline_since = std::chrono::steady_clock::now();
        health.probe_interval = std::chrono::milliseconds(config_.polling.offline_probe_ms);
        health.next_probe = health.offline_since + health.probe_interval;
        const auto& c = health.counters;
        logger.warn("slave offline: every read timed out; polled only by a probe until it answers",
                    {{"slave_id", slave.id},
                     {"cycles", health.timed_out_cycles},
                     {"requests", c.requests},
                     {"good_replies", c.good_replies},
                     {"timeouts", c.timeouts},
                     {"crc_errors", c.crc_errors},
                     {"framing_errors", c.framing_errors},
                     {"discarded_replies", c.discarded_replies},
                     {"next_probe_ms", health.probe_interval.count()}});
    }

    // The cycle's figures for the metrics endpoint, when there is one.
    void publish_figures() {
        if (!env_.metrics) return;
        figures_.observe_cycle(last_cycle_);
        figures_.missed_ticks = missed_ticks_;
        figures_.slaves.resize(config_.slaves.size());
        for (std::size_t i = 0; i < config_.slaves.size(); ++i) {
            auto& slave = figures_.slaves[i];
            slave.id = config_.slaves[i].id;
            slave.name = config_.slaves[i].name;
            slave.counters = health_[i].counters;
            slave.offline = health_[i].offline;
        }
        figures_.sinks.clear();
        for (const auto* handle : {&cloud_, &ble_}) {
            if (!*handle) continue;
            metrics::PollFigures::Sink sink{(*handle)->name, (*handle)->dropped, 0, std::nullopt};
            if ((*handle)->publish_failures) sink.publish_failures = (*handle)->publish_failures->load();
            if (const auto& c = (*handle)->connection) {
                auto& out = sink.connection.emplace();
                out.connected = c->connected.load();
                out.connects = c->connects.load();
                out.connect_failures = c->connect_failures.load();
                out.renewals = c->renewals.load();
                out.renewal_failures = c->renewal_failures.load();
                out.queued = c->queued.load();
                if (auto expiry = c->cert_not_after.load(); expiry != 0) out.cert_not_after = expiry;
            }
            figures_.sinks.push_back(std::move(sink));
        }
        figures_.gps_fix_age_seconds.reset();
        if (gps_) {
            if (auto age = gps_->fix_age()) figures_.gps_fix_age_seconds = std::chrono::duration<double>(*age).count();
        }
        figures_.spooled_frames.reset();
        if (cloud_ && cloud_->spooled) figures_.spooled_frames = cloud_->spooled->load();
        env_.metrics->set(figures_);
    }

    std::size_t slaves_offline() const {
        return static_cast<std::size_t>(std::count_if(health_.begin(), health_.end(), [](const auto& h) { return h.offline; }));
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

    // Feeds the watchdog, with the status line after a cycle. A few messages a second at most:
    // after a cycle, the feed and the status line go only when their last one is older than a
    // quarter of a second (or a quarter of the feed interval); the feeds the watchdog's period
    // needs are sent by the loop's own timer and by progress within a cycle.
    void feed_watchdog(bool after_cycle) {
        if (!env_.notifier.enabled()) return;
        auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration gap = std::chrono::milliseconds(250);
        if (auto interval = feed_interval()) gap = std::min<std::chrono::steady_clock::duration>(gap, *interval / 4);
        bool feed = feed_interval() && (!after_cycle || now - last_feed_ >= gap);
        bool status = after_cycle && (seq_ <= 1 || now - last_status_ >= gap);
        std::string message;
        if (feed) {
            message = "WATCHDOG=1";
            last_feed_ = now;
        }
        if (status) {
            message += (message.empty() ? "STATUS=" : "\nSTATUS=") + status_line();
            last_status_ = now;
        }
        if (!message.empty()) env_.notifier.notify(message);
    }

    std::string status_line() const {
        const char* sinks = cloud_ && ble_ ? "cloud+ble" : cloud_ ? "cloud" : "ble";
        if (seq_ == 0) return fmt::format("polling, sinks {}, no cycle yet", sinks);
        auto line = fmt::format("cycle {}, sinks {}, last cycle {} ms", seq_, sinks,
                                std::chrono::duration_cast<std::chrono::milliseconds>(last_cycle_).count());
        if (cloud_ && cloud_->spooled) line += fmt::format(", {} frames spooled", cloud_->spooled->load());
        if (auto offline = slaves_offline(); offline > 0) line += fmt::format(", {} of {} slaves offline", offline, health_.size());
        return line;
    }

    config::AppConfig config_;
    Environment env_;
    std::vector<Sensor> sensors_;
    std::optional<sink::SinkHandle> cloud_;
    std::optional<sink::SinkHandle> ble_;
    std::optional<gps::GpsReader> gps_;
    std::optional<modbus::ModbusConnection> connection_;
    std::vector<SlaveHealth> health_ = std::vector<SlaveHealth>(config_.slaves.size());
    std::uint32_t seq_ = 0;
    // Schedule restarts since the last warning about them, and when that warning was.
    std::uint64_t restarts_ = 0;
    std::uint64_t missed_ticks_ = 0;
    metrics::PollFigures figures_;
    std::optional<std::chrono::steady_clock::time_point> last_restart_warning_;
    std::chrono::steady_clock::time_point last_feed_;
    std::chrono::steady_clock::time_point last_status_;
    std::chrono::steady_clock::duration last_cycle_{};
    // Exchanges finished on the network links, counted on their threads.
    std::atomic<std::uint64_t> link_progress_{0};
    std::vector<std::size_t> serial_slaves_;  // positions in the configuration of the serial line's slaves
    // Last: their threads stop before anything they use goes.
    std::vector<NetworkLinkState> links_;
};

}  // namespace

asio::awaitable<Result<void>> run(config::AppConfig config, runtime::Watch<bool>::Receiver shutdown, Environment env) {
    // The loop object lives in this coroutine's frame, which stays until run() has finished, so
    // its member coroutines can use it across suspensions.
    PollLoop loop(std::move(config), std::move(env));
    co_return co_await loop.run(std::move(shutdown));
}

}  // namespace tarvane_embed::poll
