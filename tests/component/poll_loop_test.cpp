#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "poll/run.hpp"
#include "support/gps_pty.hpp"
#include "support/log_capture.hpp"
#include "support/notify_socket.hpp"
#include "support/rtu_slave.hpp"
#include "support/tcp_slave.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::poll {
namespace {

using namespace std::chrono_literals;

// Samples as a sink received them, readable from the test thread.
class SampleLog {
public:
    // Called on the loop's threads. The lock ends before the notification, so a woken waiter does
    // not run straight into a mutex that is still held.
    void add(const Sample& sample) {
        {
            std::lock_guard lock(mutex_);
            samples_.push_back(sample);
        }
        changed_.notify_all();
    }
    void mark_shutdown() {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        changed_.notify_all();
    }
    // Waits until a sample satisfies `pred`; returns its index.
    template <class Pred>
    std::optional<std::size_t> wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
        // The predicate runs with the mutex held, so it must not call back into this log; fetch
        // any sample it compares with beforehand. The scan restarts at the oldest sample on each
        // wake-up, so a sample that arrived before the call counts too, and the first match wins.
        // On a time-out the result stays empty.
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = 0; i < samples_.size(); ++i) {
                if (pred(samples_[i])) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Returns a copy, since the loop may still be appending. Samples are only ever added at the
    // end, so an index from wait_for stays valid in a later copy.
    std::vector<Sample> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    bool shutdown_ran() const {
        std::lock_guard lock(mutex_);
        return shutdown_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Sample> samples_;
    bool shutdown_ = false;
};

// The loop owns the sink and destroys it; the shared log is what lets a test read the samples
// after the sink is gone. Both operations report success, so these tests see no publish failures.
class RecordingSink final : public sink::Sink {
public:
    explicit RecordingSink(std::shared_ptr<SampleLog> log) : log_(std::move(log)) {}
    asio::awaitable<Result<void>> publish(const Sample& sample) override {
        log_->add(sample);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> shutdown() override {
        log_->mark_shutdown();
        co_return Result<void>{};
    }

private:
    std::shared_ptr<SampleLog> log_;
};

SinkFactory recording(std::shared_ptr<SampleLog> log) {
    // The lambda is itself a coroutine and reads `log` through its closure, so the factory object
    // must stay alive until the awaitable it returned has finished.
    return [log](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        co_return std::make_unique<RecordingSink>(log);
    };
}

// The message becomes the inner cause: "no adapter" is logged as "outer failure: no adapter",
// which shows that the loop logs the whole error chain and not only its top message.
SinkFactory failing(std::string message) {
    return [message](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        co_return err("outer failure", Error(message));
    };
}

bool all_serial_error(const Sample& s) {
    // The emptiness check matters because all_of is true for an empty range; without it a sample
    // with no readings would pass as a serial error.
    return !s.readings.empty() && std::all_of(s.readings.begin(), s.readings.end(), [](const SensorReading& r) {
        return r.status.code() == ReadingStatusCode::serial_error && !r.value;
    });
}

// Looks at the first reading only, which is enough where a link failure fails the whole sample.
bool has_values(const Sample& s) { return !s.readings.empty() && s.readings[0].value.has_value(); }

// The poll loop running on its own runtime, stopped through its shutdown value: as in the agent,
// the loop has a single-threaded context of its own (the Modbus link waits on that thread) and the
// sinks run on another.
class RunningLoop {
public:
    RunningLoop(config::AppConfig config, SinkFactory cloud, SinkFactory ble, runtime::ServiceNotifier notifier = {},
                std::chrono::milliseconds startup_extension = 30s) {
        auto [tx, rx] = runtime::Watch<bool>::create(false);
        shutdown_.emplace(std::move(tx));
        Environment env{pool_.get_executor(), std::move(cloud), std::move(ble), tasks_.get_executor(),
                        std::move(notifier), startup_extension};
        asio::co_spawn(poll_io_, run(std::move(config), std::move(rx), std::move(env)),
                       [this](std::exception_ptr failure, Result<void> result) {
                           if (failure) result = err("loop threw");
                           outcome_.set_value(std::move(result));
                       });
        threads_.emplace_back([this] { poll_io_.run(); });
        threads_.emplace_back([this] {
            auto work = asio::make_work_guard(tasks_);
            tasks_.run();
        });
    }
    ~RunningLoop() {
        poll_io_.stop();
        tasks_.stop();
        for (auto& t : threads_) t.join();
    }

    // Requests shutdown and returns the loop's result.
    std::optional<Result<void>> stop(std::chrono::milliseconds limit = 20s) {
        shutdown_->set(true);
        return result(limit);
    }
    // An empty optional means the loop did not end in time; a loop that ended with an error gives
    // a filled optional holding a failed Result. Call this or stop() once per loop, since a
    // promise hands out its future only once.
    std::optional<Result<void>> result(std::chrono::milliseconds limit = 20s) {
        auto future = outcome_.get_future();
        if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

private:
    asio::io_context poll_io_{1};
    asio::io_context tasks_{1};
    asio::thread_pool pool_{2};
    std::optional<runtime::Watch<bool>::Sender> shutdown_;
    std::promise<Result<void>> outcome_;
    std::vector<std::thread> threads_;
};

class PollLoopTest : public ::testing::Test {
protected:
    // slave_ is built from dir_, so dir_ has to be declared before it. The slave serves one
    // register map to all ids: 0x4366 0x0000 is 230.0 as meter's float32 at address 1, and
    // soil.moisture at the same address reads 0x4366 as the integer 17254.
    PollLoopTest() : slave_(dir_ / "ttyRTU") {
        config_.serial = {slave_.path().string(), 115200, 8, 1, "none", 500, ByteOrder::big_endian};
        config_.polling.interval_ms = 40;
        config_.slaves = {
            {1, "meter", {{1, "voltage", DataType::float32}, {3, "status", DataType::uint16}}},
            {2, "soil", {{1, "moisture", DataType::uint16}, {2, "temp", DataType::int16}}},
        };
        slave_.set_register(0, 0x4366);  // 230.0
        slave_.set_register(1, 0x0000);
        slave_.set_register(2, 3);
    }

    testing::LogCapture capture_{"info"};
    testing::TempDir dir_;
    testing::RtuSlave slave_;
    config::AppConfig config_;
    std::shared_ptr<SampleLog> cloud_ = std::make_shared<SampleLog>();
};

TEST_F(PollLoopTest, EachTickBecomesOneSampleInConfigurationOrder) {
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 3; }));
    auto result = loop.stop();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().full_text();

    auto samples = cloud_->samples();
    // Numbering starts at 1 and has no gaps, whatever number of ticks ran before the stop took
    // effect.
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].seq, i + 1);
    const auto& first = samples[0];
    ASSERT_EQ(first.readings.size(), 4u);
    const char* names[] = {"meter.voltage", "meter.status", "soil.moisture", "soil.temp"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(first.readings[i].name, names[i]);
        // The index runs on across slaves: soil.moisture is the first register of the second
        // slave, yet its index is 2.
        EXPECT_EQ(first.readings[i].sensor_idx, i);
    }
    EXPECT_EQ(first.readings[0].value, 230.0);
    EXPECT_EQ(first.readings[1].value, 3);
    EXPECT_FALSE(first.gps);
    EXPECT_TRUE(cloud_->shutdown_ran());
    EXPECT_EQ(capture_.matching({"ERROR", "failed to start BLE sink; continuing with cloud only",
                                 "error=\"outer failure: no adapter\""}).size(), 1u);
    EXPECT_EQ(capture_.matching({"INFO", "tarvane_embed::poll", "sample: [0:meter.voltage=230.0000, 1:meter.status=3.0000, ",
                                 "seq=1 count=4"}).size(), 1u);
    // The tick line reports the link as it was before the tick's own connect, hence false on the
    // first tick and true on the second, which reuses the open connection.
    EXPECT_EQ(capture_.matching({"poll tick", "seq=1", "modbus_open=false"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"poll tick", "seq=2", "modbus_open=true"}).size(), 1u);
}

TEST_F(PollLoopTest, ExceptionAndSilentRegistersKeepTheirOwnStatus) {
    config_.slaves[1].registers = {{1, "moisture", DataType::uint16}, {2, "temp", DataType::int16},
                                   {5, "level", DataType::uint16}};
    // The test slave serves one register map to every slave id, so meter reads only pdu 2.
    config_.slaves[0].registers = {{3, "status", DataType::uint16}};
    // These are protocol addresses, one below the configured ones: 0 is moisture at address 1, 1
    // is temp at address 2 and 4 is level at address 5.
    slave_.set_exception(0, 2);
    slave_.set_silent(1);
    slave_.set_register(4, 9);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 1; }));
    ASSERT_TRUE(loop.stop());
    const auto s = cloud_->samples()[0];
    ASSERT_EQ(s.readings.size(), 4u);
    EXPECT_EQ(s.readings[0].value, 3);
    EXPECT_EQ(s.readings[1].status, ReadingStatus::modbus_exception("modbus exception response"));
    EXPECT_EQ(s.readings[2].status, ReadingStatus::timeout());
    EXPECT_EQ(s.readings[3].value, 9);
    EXPECT_FALSE(capture_.matching({"sample: [0:meter.status=3.0000, 1:soil.moisture=modbus_exception, "
                                   "2:soil.temp=timeout, 3:soil.level=9.0000]", "seq=1 count=4"}).empty());
}

// A slave that stops answering among live ones: after the configured cycles of time-outs it is
// offline and polled only by a probe (its readings `timeout`, never a value it did not read in
// that cycle), the probes back off, and the first answer brings it back.
TEST_F(PollLoopTest, ADeadSlaveIsPolledOnlyByProbesUntilItAnswers) {
    config_.serial.timeout_ms = 60;
    config_.polling.offline_after_cycles = 2;
    config_.polling.offline_probe_ms = 100;
    config_.polling.offline_probe_max_ms = 200;
    config_.slaves[1].registers = {{10, "a", DataType::uint16}, {11, "b", DataType::uint16}};
    slave_.set_register(9, 7);
    slave_.set_register(10, 8);
    // Two cycles of time-outs, then two unanswered probes (of the first register only).
    slave_.set_silent(9, 4);
    slave_.set_silent(10, 2);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    auto back = [](const Sample& s) { return s.readings.size() == 4 && s.readings[2].value == 7.0; };
    ASSERT_TRUE(cloud_->wait_for(back, 20s));
    ASSERT_TRUE(loop.stop());

    EXPECT_EQ(capture_.matching({"WARN", "slave offline: every read timed out; polled only by a probe until it answers",
                                 "slave_id=2", "cycles=2", "timeouts=4", "good_replies=0"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"slave offline; probe not answered", "slave_id=2"}).size(), 2u);
    EXPECT_EQ(capture_.matching({"slave offline; probe not answered", "next_probe_ms=200"}).size(), 2u)
        << "the probes back off to their cap";
    EXPECT_GE(capture_.matching({"INFO", "slave offline; not polled", "slave_id=2"}).size(), 1u);
    EXPECT_EQ(capture_.matching({"INFO", "slave answers again; back online", "slave_id=2"}).size(), 1u);
    // Requests for the second register stop while the slave is offline: two cycles, then one read
    // after it is back.
    std::size_t second = 0;
    for (const auto& request : slave_.received()) second += request.size() >= 4 && request[0] == 2 && request[3] == 10;
    EXPECT_EQ(second, 3u);
    bool offline_seen = false;
    for (const auto& sample : cloud_->samples()) {
        ASSERT_EQ(sample.readings.size(), 4u);
        EXPECT_EQ(sample.readings[0].value, 230.0) << "the live slave is read in every cycle";
        if (back(sample)) break;
        for (std::size_t i = 2; i < 4; ++i) {
            EXPECT_FALSE(sample.readings[i].value) << sample.seq;
            EXPECT_EQ(sample.readings[i].status, ReadingStatus::timeout()) << sample.seq;
        }
        offline_seen = true;
    }
    EXPECT_TRUE(offline_seen);
}

// Without the key a dead slave is read in every cycle, as always.
TEST_F(PollLoopTest, WithoutTheKeyADeadSlaveIsReadEveryCycle) {
    config_.serial.timeout_ms = 30;
    config_.slaves[1].registers = {{10, "a", DataType::uint16}};
    slave_.set_silent(9);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 6; }, 20s));
    ASSERT_TRUE(loop.stop());
    std::size_t dead = 0;
    for (const auto& request : slave_.received()) dead += request.size() >= 4 && request[0] == 2;
    EXPECT_GE(dead, 6u);
    EXPECT_EQ(capture_.count("slave offline"), 0u);
}

TEST_F(PollLoopTest, AbsentPortGivesSerialErrorSamplesWithoutASampleLine) {
    config_.serial.port = (dir_ / "no-such-tty").string();
    // The recording sink sits in the BLE slot here, so the samples also prove that the loop
    // carries on without a cloud sink.
    RunningLoop loop(config_, failing("bad credentials"), recording(cloud_));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 2; }));
    ASSERT_TRUE(loop.stop());
    for (const auto& s : cloud_->samples()) {
        EXPECT_TRUE(all_serial_error(s));
        ASSERT_EQ(s.readings.size(), 4u);
        EXPECT_EQ(s.readings[3].name, "soil.temp");
        EXPECT_EQ(s.readings[3].sensor_idx, 3);
        // The detail holds only the top message, not the system's reason for the failed open.
        EXPECT_EQ(s.readings[0].status.detail(), "failed to open serial port");
    }
    EXPECT_EQ(capture_.count("sample: ["), 0u);
    // Lower bounds, because more ticks may run between the second sample and the stop.
    EXPECT_GE(capture_.matching({"poll tick", "modbus_open=false"}).size(), 2u);
    EXPECT_GE(capture_.matching({"ERROR", "serial open failed; emitting error sample",
                                 "error=\"failed to open serial port\""}).size(), 2u);
    EXPECT_EQ(capture_.matching({"failed to start cloud sink; continuing with BLE only"}).size(), 1u);
}

TEST_F(PollLoopTest, LatestGpsFixIsCopiedIntoErrorSamplesToo) {
    testing::GpsPty receiver(dir_ / "ttyGPS");
    receiver.send("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    config_.serial.port = (dir_ / "no-such-tty").string();
    config_.gps = {true, receiver.path().string(), 9600};
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    // The reader runs alongside the loop, so the earliest samples may have no fix yet. The test
    // finds the first one that has it and requires it in all later ones: one sentence was sent, so
    // the fix must be copied, not used up.
    auto first = cloud_->wait_for([](const Sample& s) { return s.gps.has_value(); });
    ASSERT_TRUE(first);
    auto first_seq = cloud_->samples()[*first].seq;
    ASSERT_TRUE(cloud_->wait_for([&](const Sample& s) { return s.seq == first_seq + 2; }));
    ASSERT_TRUE(loop.stop());
    auto samples = cloud_->samples();
    for (std::size_t i = *first; i < samples.size(); ++i) {
        EXPECT_TRUE(all_serial_error(samples[i]));
        ASSERT_TRUE(samples[i].gps) << i;
        EXPECT_EQ(samples[i].gps->alt, 545.4);
        EXPECT_EQ(samples[i].gps->quality, 1);
    }
    EXPECT_EQ(capture_.matching({"INFO", "tarvane_embed::gps", "starting gps reader", "baud=9600"}).size(), 1u);
}

TEST_F(PollLoopTest, LostLinkGivesOneSerialErrorSampleThenReopens) {
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for(has_values));
    slave_.unplug();
    // The detail tells the read that lost the link apart from the samples after it, whose detail
    // is the failed open.
    auto lost = cloud_->wait_for([](const Sample& s) {
        return all_serial_error(s) && s.readings[0].status.detail() == "modbus read failed";
    });
    ASSERT_TRUE(lost);
    // Replugging only after a failed open ensures that the loop really went through a tick with
    // the port absent.
    ASSERT_TRUE(capture_.wait_for("serial open failed; emitting error sample"));
    slave_.replug();
    slave_.set_register(2, 4);
    auto lost_seq = cloud_->samples()[*lost].seq;
    // The lower bound on seq is needed because the search starts at the oldest sample and would
    // otherwise return one from before the unplugging.
    auto back = cloud_->wait_for([&](const Sample& s) { return s.seq > lost_seq && has_values(s); });
    ASSERT_TRUE(back);
    ASSERT_TRUE(loop.stop());
    EXPECT_EQ(cloud_->samples()[*back].readings[1].value, 4);
    // Every tick still produced exactly one sample.
    auto samples = cloud_->samples();
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].seq, i + 1);
}

TEST_F(PollLoopTest, ShutdownDrainsTheSinksInOrder) {
    auto ble = std::make_shared<SampleLog>();
    RunningLoop loop(config_, recording(cloud_), recording(ble));
    ASSERT_TRUE(ble->wait_for([](const Sample& s) { return s.seq == 2; }));
    auto result = loop.stop();
    ASSERT_TRUE(result && *result);
    std::vector<std::string> order;
    for (const auto& line : capture_.lines()) {
        for (const char* m : {"poll: shutdown signal received, exiting loop", "awaiting sink task", "sink task exited",
                              "poll: all sinks drained"}) {
            // The sink name is appended so that the order between the sinks is checked too: ble is
            // not awaited until cloud has exited.
            if (line.find(m) != std::string::npos) order.push_back(std::string(m) + (line.find("sink=ble") != std::string::npos ? " ble" : line.find("sink=cloud") != std::string::npos ? " cloud" : ""));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"poll: shutdown signal received, exiting loop", "awaiting sink task cloud",
                                               "sink task exited cloud", "awaiting sink task ble", "sink task exited ble",
                                               "poll: all sinks drained"}));
    // Equal counts show that no sample reached one sink without the other, even around the
    // shutdown.
    EXPECT_EQ(cloud_->samples().size(), ble->samples().size());
    EXPECT_TRUE(cloud_->shutdown_ran() && ble->shutdown_ran());
}

TEST_F(PollLoopTest, BothSinksFailingStopsBeforeTheFirstTick) {
    RunningLoop loop(config_, failing("bad key"), failing("no bus"));
    // Waits without requesting shutdown, since the loop has to end by itself here. The zero counts
    // below show that the sinks are started before the serial port is touched.
    auto result = loop.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full_text(), "both sinks failed to start");
    EXPECT_EQ(capture_.count("failed to start cloud sink; continuing with BLE only"), 1u);
    EXPECT_EQ(capture_.count("failed to start BLE sink; continuing with cloud only"), 1u);
    EXPECT_EQ(capture_.count("poll tick"), 0u);
    EXPECT_EQ(capture_.count("opening serial port"), 0u);
    EXPECT_EQ(slave_.requests(), 0u);
}

SinkFactory throwing(std::string what) {
    return [what](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        throw std::runtime_error(what);
        co_return std::unique_ptr<sink::Sink>{};
    };
}

// A factory that waits for ever (a bus that accepts calls and never answers them).
SinkFactory hanging() {
    return [](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        asio::steady_timer wait(co_await asio::this_coro::executor, 24h);
        co_await wait.async_wait(asio::use_awaitable);
        co_return err("not reached");
    };
}

// Every way a sink's start can end ends the start: a factory that throws is a failed start (the
// other sink carries on, or both failed), and a stop requested while a factory waits stops the
// agent, draining the sink that did start.
TEST_F(PollLoopTest, ASinkStartEndsHoweverTheFactoryEnds) {
    {
        RunningLoop loop(config_, throwing("cannot list the spool directory"), recording(cloud_));
        ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 1; }));
        EXPECT_EQ(capture_.matching({"ERROR", "failed to start cloud sink; continuing with BLE only",
                                     "sink start failed: cannot list the spool directory"}).size(), 1u);
        ASSERT_TRUE(loop.stop());
    }
    {
        RunningLoop loop(config_, throwing("bad"), throwing("worse"));
        auto result = loop.result();
        ASSERT_TRUE(result) << "start-up wedged";
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().full_text(), "both sinks failed to start");
    }
    capture_.clear();
    auto ble = std::make_shared<SampleLog>();
    testing::NotifySocket manager(dir_ / "notify.sock");
    RunningLoop loop(config_, recording(ble), hanging(), runtime::ServiceNotifier(manager.path().string(), {}), 300ms);
    ASSERT_TRUE(manager.wait_for("EXTEND_TIMEOUT_USEC=", 15s));
    auto stopped = loop.stop();
    ASSERT_TRUE(stopped) << "a stop during start-up was not heard";
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(capture_.count("poll: shutdown requested during start-up"), 1u);
    EXPECT_TRUE(ble->shutdown_ran()) << "the sink that started is drained";
    EXPECT_EQ(capture_.count("poll tick"), 0u);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 5s));
}

// A bus slower than the interval builds no debt: once the schedule is further behind than it may
// catch up, it starts again from now, said once; when the bus is fast again, the samples come on
// the interval, not as a burst of owed ticks.
TEST_F(PollLoopTest, ABusSlowerThanTheIntervalOwesNoTicks) {
    config_.polling.interval_ms = 20;
    config_.serial.timeout_ms = 1000;
    // The first twelve cycles: two registers of each take 150 ms of the slave's time.
    slave_.set_fault(0, testing::RtuSlave::Fault::busy, 24, 150ms);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 40; }, 30s));
    ASSERT_TRUE(loop.stop());
    // Said once for the slow phase (a loaded machine may add an episode of its own later).
    auto warned = capture_.matching({"WARN", "poll cycles outlast the interval; the schedule restarts from now",
                                     "interval_ms=20", "cycle_ms="}).size();
    EXPECT_GE(warned, 1u);
    EXPECT_LE(warned, 3u);
    auto samples = cloud_->samples();
    std::size_t back_to_back = 0;
    for (std::size_t i = 13; i < samples.size(); ++i) {
        if (samples[i].ts - samples[i - 1].ts < 10ms) ++back_to_back;
    }
    // Owed, the slow phase's three seconds at 20 ms would come as every one of these samples.
    EXPECT_LE(back_to_back, 16u) << "owed ticks came as a burst";
}

TEST_F(PollLoopTest, DuplicateSensorNamesAreSaidAtStart) {
    config_.slaves = {{1, "meter", {{1, "power", DataType::uint16}, {2, "power", DataType::uint16}}},
                      {2, "soil", {{1, "temp", DataType::int16}}}};
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 1; }));
    ASSERT_TRUE(loop.stop());
    EXPECT_EQ(capture_.matching({"WARN", "duplicate sensor name", "name=meter.power", "registers=2"}).size(), 1u);
    EXPECT_EQ(capture_.count("duplicate sensor name"), 1u);
}

// Cycles at a 10 ms interval: the service manager hears a few messages a second, not one a cycle.
TEST_F(PollLoopTest, TheServiceManagerHearsAFewMessagesASecond) {
    config_.polling.interval_ms = 10;
    testing::NotifySocket manager(dir_ / "notify.sock");
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"),
                     runtime::ServiceNotifier(manager.path().string(), std::chrono::microseconds(10s)));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 100; }, 30s));
    ASSERT_TRUE(loop.stop());
    ASSERT_TRUE(manager.wait_for("STOPPING=1", 10s));
    auto samples = cloud_->samples();
    auto span = std::chrono::duration<double>(samples.back().ts - samples.front().ts).count();
    auto feeds = manager.times_of("WATCHDOG=1").size();
    EXPECT_LE(static_cast<double>(feeds), 5 * span + 3) << feeds << " feeds in " << span << " s";
    EXPECT_GE(feeds, 2u);
}

TEST_F(PollLoopTest, MissedTicksRunBackToBackWithoutSkipping) {
    // The first cycle waits 3.3 periods for a slow register; the three ticks it overran must then
    // run at once, not one period apart. (Two thirds of a period are left before the fifth tick,
    // for a slow start under emulation.)
    config_.polling.interval_ms = 300;
    config_.serial.timeout_ms = 2000;
    config_.slaves = {{1, "meter", {{7, "level", DataType::uint16}}}};
    slave_.set_fault(6, testing::RtuSlave::Fault::late, 1, 1000ms);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 5; }));
    ASSERT_TRUE(loop.stop());
    auto samples = cloud_->samples();
    EXPECT_TRUE(samples[0].readings[0].value);
    EXPECT_TRUE(samples[1].readings[0].value);
    EXPECT_LT(samples[3].ts - samples[0].ts, std::chrono::milliseconds(300));
    EXPECT_GE(samples[4].ts - samples[0].ts, std::chrono::milliseconds(50));
}

// A dead line under a watchdog: every register of one slave times out, so one slave's reads take
// longer than the watchdog's period. Each finished exchange is progress, so the watchdog is still
// fed at least every half period, and the agent is not killed in a loop.
TEST_F(PollLoopTest, WatchdogIsFedWhileEveryRegisterTimesOut) {
    config_.polling.interval_ms = 100;
    config_.serial.timeout_ms = 100;
    config::SlaveConfig dead{9, "dead", {}};
    for (std::uint16_t address = 1; address <= 12; ++address) {
        dead.registers.push_back({address, "r" + std::to_string(address), DataType::uint16});
        slave_.set_silent(static_cast<std::uint16_t>(address - 1));
    }
    config_.slaves = {dead};
    testing::NotifySocket manager(dir_ / "notify.sock");
    const auto watchdog = std::chrono::microseconds(2s);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"),
                     runtime::ServiceNotifier(manager.path().string(), watchdog));
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 2,", 30s));
    auto feeds = manager.times_of("WATCHDOG=1");
    ASSERT_GE(feeds.size(), 4u);
    for (std::size_t i = 1; i < feeds.size(); ++i) {
        EXPECT_LE(feeds[i] - feeds[i - 1], watchdog / 2) << "feed " << i;
    }
    ASSERT_TRUE(loop.stop());
    EXPECT_EQ(capture_.count("one register's read can outlast half the watchdog period"), 0u);
}

TEST_F(PollLoopTest, WatchdogTooShortForOneRegisterIsSaidAtStart) {
    config_.serial.timeout_ms = 1000;
    testing::NotifySocket manager(dir_ / "notify.sock");
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"),
                     runtime::ServiceNotifier(manager.path().string(), std::chrono::microseconds(4s)));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 1; }));
    ASSERT_TRUE(loop.stop());
    EXPECT_EQ(capture_.matching({"WARN", "one register's read can outlast half the watchdog period",
                                 "worst_case_ms=5002", "watchdog_ms=4000", "timeout_ms=1000"}).size(),
              1u);
}

// A Bluetooth stack that takes its time (BlueZ accepting calls and not answering them) holds the
// start-up within the BLE sink's own limits; meanwhile the service manager hears that the agent is
// alive and what it waits for, instead of killing it at its own start-up limit.
TEST_F(PollLoopTest, SlowSinkStartTellsTheServiceManagerToWait) {
    auto slow_ble = [](const config::AppConfig&) -> asio::awaitable<Result<std::unique_ptr<sink::Sink>>> {
        asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
        co_await wait.async_wait(asio::use_awaitable);
        co_return err("no answer from BlueZ");
    };
    testing::NotifySocket manager(dir_ / "notify.sock");
    RunningLoop loop(config_, recording(cloud_), slow_ble, runtime::ServiceNotifier(manager.path().string(), {}),
                     300ms);
    ASSERT_TRUE(manager.wait_for("READY=1", 15s));
    ASSERT_GE(manager.count("EXTEND_TIMEOUT_USEC=300000\nSTATUS=starting: waiting for the system bus and BlueZ (BLE sink)"),
              3u);
    EXPECT_EQ(manager.messages.back().substr(0, 7), "READY=1");
    ASSERT_TRUE(loop.stop());
}

// Slaves on network links beside the serial line, one of them silent and one whose server is not
// there: each sensor carries its own slave's value or failure, the serial line is read while the
// silent slave is waited for (its slaves come first in the file, so a cycle that read the links
// one after another would ask the serial line only after the silent slave's time-out), the serial
// line keeps its gap before every request, and the silent slave is taken offline as a serial one
// would be.
TEST_F(PollLoopTest, NetworkLinksAreReadBesideTheSerialLineEachOnItsOwnSensors) {
    testing::TcpSlave live;
    testing::TcpSlave silent;
    silent.set_mute(true);
    // A port that was free a moment ago: nobody listens there.
    std::uint16_t absent_port = 0;
    {
        testing::TcpSlave gone;
        absent_port = gone.port();
    }
    auto tcp = [](std::uint16_t port) { return config::NetworkLink{config::LinkKind::modbus_tcp, "127.0.0.1", port}; };
    config::SlaveConfig energy{11, "energy", {{21, "power", DataType::uint16}, {6, "relay", DataType::bit, config::RegisterType::coil}}};
    energy.link = tcp(live.port());
    config::SlaveConfig dead{12, "dead", {{1, "x", DataType::uint16}}};
    dead.link = tcp(silent.port());
    config::SlaveConfig away{13, "away", {{1, "y", DataType::uint16}}};
    away.link = tcp(absent_port);
    config_.slaves.insert(config_.slaves.begin(), {dead, energy, away});
    config_.polling.offline_after_cycles = 2;
    config_.polling.offline_probe_ms = 60'000;

    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(capture_.wait_for("slave offline: every read timed out", 15s));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 3; }, 15s));
    ASSERT_TRUE(loop.stop());

    for (const auto& sample : cloud_->samples()) {
        SCOPED_TRACE(sample.seq);
        ASSERT_EQ(sample.readings.size(), 8u);
        const char* names[] = {"dead.x",        "energy.power",  "energy.relay", "away.y",
                               "meter.voltage", "meter.status", "soil.moisture", "soil.temp"};
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(sample.readings[i].name, names[i]);
            EXPECT_EQ(sample.readings[i].sensor_idx, i);
        }
        EXPECT_EQ(sample.readings[0].status, ReadingStatus::timeout());
        EXPECT_EQ(sample.readings[1].value, 1020);
        EXPECT_EQ(sample.readings[2].value, 0);  // coil 5: not a multiple of 3
        EXPECT_EQ(sample.readings[3].status, ReadingStatus::serial_error("failed to connect modbus link"));
        EXPECT_EQ(sample.readings[4].value, 230.0);
        EXPECT_EQ(sample.readings[5].value, 3);
    }
    // The first cycle's serial requests all went out before the silent slave's request timed out.
    ASSERT_GE(silent.arrivals().size(), 1u);
    const auto exchanges = slave_.exchanges();
    ASSERT_GE(exchanges.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_LT(exchanges[i].arrived, silent.arrivals()[0] + std::chrono::milliseconds(config_.serial.timeout_ms)) << i;
    }
    // Each request on the serial line after at least the gap since the reply before it.
    for (std::size_t i = 1; i < exchanges.size(); ++i) {
        if (!exchanges[i - 1].replied) continue;
        EXPECT_GE(exchanges[i].arrived - *exchanges[i - 1].replied, modbus::inter_frame_gap(115200)) << i;
    }
    EXPECT_FALSE(capture_.matching({"WARN", "slave offline: every read timed out", "slave_id=12"}).empty());
    EXPECT_FALSE(capture_.matching({"ERROR", "modbus link connect failed; its sensors report serial_error",
                                    fmt::format("link=tcp://127.0.0.1:{}", absent_port)}).empty());
    EXPECT_FALSE(capture_.matching({"sample: [0:dead.x=timeout, 1:energy.power=1020.0000, 2:energy.relay=0.0000, "
                                    "3:away.y=serial_error, 4:meter.voltage=230.0000"}).empty());
    // Once offline the silent slave is not asked again before its probe is due.
    EXPECT_EQ(silent.requests(), 2u);
}

// A cycle that waits long on a network link alone (a server that never answers, twenty time-outs)
// still feeds the watchdog as each exchange ends, from the poll thread.
TEST_F(PollLoopTest, WatchdogIsFedWhileANetworkLinkTimesOut) {
    testing::TcpSlave silent;
    silent.set_mute(true);
    config_.polling.interval_ms = 100;
    config_.serial.timeout_ms = 100;
    config::SlaveConfig dead{9, "dead", {}};
    for (std::uint16_t address = 1; address <= 20; ++address) {
        dead.registers.push_back({address, "r" + std::to_string(address), DataType::uint16});
    }
    dead.link = config::NetworkLink{config::LinkKind::modbus_tcp, "127.0.0.1", silent.port()};
    config_.slaves = {dead};
    testing::NotifySocket manager(dir_ / "notify.sock");
    const auto watchdog = std::chrono::microseconds(2s);
    RunningLoop loop(config_, recording(cloud_), failing("no adapter"),
                     runtime::ServiceNotifier(manager.path().string(), watchdog));
    ASSERT_TRUE(manager.wait_for("STATUS=cycle 2,", 30s));
    auto feeds = manager.times_of("WATCHDOG=1");
    ASSERT_GE(feeds.size(), 4u);
    for (std::size_t i = 1; i < feeds.size(); ++i) {
        EXPECT_LE(feeds[i] - feeds[i - 1], watchdog / 2) << "feed " << i;
    }
    ASSERT_TRUE(loop.stop());
    EXPECT_GE(silent.requests(), 40u);
}

// A network link that breaks in a cycle reports its own sensors as `serial_error` for that cycle
// and is opened again on the next tick; the serial line is not touched.
TEST_F(PollLoopTest, ALostNetworkLinkFailsOnlyItsOwnSensorsAndReconnects) {
    testing::TcpSlave server;
    server.set_fault(20, testing::TcpSlave::Fault::reset_mid_reply);
    config::SlaveConfig energy{11, "energy", {{21, "power", DataType::uint16}}};
    energy.link = config::NetworkLink{config::LinkKind::modbus_tcp, "127.0.0.1", server.port()};
    config_.slaves.push_back(energy);

    RunningLoop loop(config_, recording(cloud_), failing("no adapter"));
    ASSERT_TRUE(cloud_->wait_for([](const Sample& s) { return s.seq == 2; }));
    ASSERT_TRUE(loop.stop());
    auto samples = cloud_->samples();
    EXPECT_EQ(samples[0].readings[4].status.code(), ReadingStatusCode::serial_error);
    EXPECT_EQ(samples[0].readings[0].value, 230.0);
    EXPECT_EQ(samples[1].readings[4].value, 1020);
    EXPECT_EQ(samples[1].readings[0].value, 230.0);
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_FALSE(capture_.matching({"WARN", "modbus link lost; reconnecting on the next tick", "slave_id=11"}).empty());
    // The serial port stayed open throughout.
    EXPECT_EQ(capture_.matching({"opening serial port"}).size(), 1u);
}

}  // namespace
}  // namespace tarvane_embed::poll
