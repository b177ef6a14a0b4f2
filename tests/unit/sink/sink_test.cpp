#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "poll/fanout.hpp"
#include "runtime/watch.hpp"
#include "sink/sink.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tarvane_embed::sink {
namespace {

using namespace std::chrono_literals;
using poll::await_sink;
using poll::fanout;

enum class Publish { ok, fail, block, throw_ };
enum class Shutdown { ok, fail, hang };

// A sink that records what reaches it and behaves as told.
class FakeSink final : public Sink {
public:
    FakeSink(Publish publish, Shutdown shutdown, runtime::Watch<std::vector<std::uint32_t>>::Sender seen)
        : publish_(publish), shutdown_(shutdown), seen_(std::move(seen)) {}

    asio::awaitable<Result<void>> publish(const Sample& sample) override {
        log_.push_back(sample.seq);
        seen_.set(log_);
        switch (publish_) {
            case Publish::ok: co_return Result<void>{};
            case Publish::fail: co_return err("publish refused");
            case Publish::throw_: throw std::runtime_error("sink exploded");
            case Publish::block: co_await forever(); co_return Result<void>{};
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> shutdown() override {
        switch (shutdown_) {
            case Shutdown::ok: co_return Result<void>{};
            case Shutdown::fail: co_return err("shutdown refused");
            case Shutdown::hang: co_await forever(); co_return Result<void>{};
        }
        co_return Result<void>{};
    }

private:
    static asio::awaitable<void> forever() {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    Publish publish_;
    Shutdown shutdown_;
    runtime::Watch<std::vector<std::uint32_t>>::Sender seen_;
    std::vector<std::uint32_t> log_;
};

using Seen = runtime::Watch<std::vector<std::uint32_t>>;

struct Started {
    std::optional<SinkHandle> handle;
    Seen::Receiver seen;
};

asio::awaitable<Started> start(const char* name, Publish publish, Shutdown shutdown = Shutdown::ok) {
    auto [tx, rx] = Seen::create({});
    auto handle = spawn(co_await asio::this_coro::executor, name, std::make_unique<FakeSink>(publish, shutdown, std::move(tx)));
    co_return Started{std::move(handle), std::move(rx)};
}

asio::awaitable<void> wait_until_seen(Seen::Receiver& seen, std::size_t count) {
    while (seen.current().size() < count) co_await seen.changed();
}

Sample sample(std::uint32_t seq) {
    Sample s;
    s.seq = seq;
    s.readings = {{"a.b", 0, 1.0, ReadingStatus::ok()}};
    return s;
}

TEST(SinkFramework, StuckSinkDropsBeyondItsQueueWhileTheOtherGetsEverything) {
    testing::LogCapture capture;
    asio::io_context io;
    testing::run_async(io, []() -> asio::awaitable<void> {
        auto cloud = co_await start("cloud", Publish::block);
        auto ble = co_await start("ble", Publish::ok);
        fanout(sample(1), cloud.handle, ble.handle);
        co_await wait_until_seen(cloud.seen, 1);  // the stuck sink holds sample 1
        for (std::uint32_t seq = 2; seq <= 8; ++seq) {
            fanout(sample(seq), cloud.handle, ble.handle);
            co_await wait_until_seen(ble.seen, seq);
        }
        EXPECT_EQ(ble.seen.current(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(cloud.seen.current(), std::vector<std::uint32_t>{1});
        EXPECT_EQ(cloud.handle->dropped, 3u) << "counted for the metrics endpoint";
        EXPECT_EQ(ble.handle->dropped, 0u);
        cloud.handle->sender.close();
        ble.handle->sender.close();
        co_await await_sink("cloud", std::move(cloud.handle->task), 50ms);
        co_await await_sink("ble", std::move(ble.handle->task), 5s);
    }(), 10s);
    // Samples 2-5 wait in the queue; 6, 7 and 8 find it full.
    EXPECT_EQ(capture.matching({"WARN", "channel full; dropping sample for this sink", "sink=cloud",
                                "error=\"no available capacity\""}).size(), 3u);
    EXPECT_EQ(capture.matching({"channel full", "sink=ble"}).size(), 0u);
    EXPECT_EQ(capture.matching({"WARN", "sink task did not exit within 10s; abandoning", "sink=cloud"}).size(), 1u);
    EXPECT_EQ(capture.matching({"INFO", "sink task exited", "sink=ble"}).size(), 1u);
}

TEST(SinkFramework, QueuedSamplesArePublishedBeforeShutdownAndFailuresAreLogged) {
    testing::LogCapture capture;
    asio::io_context io;
    std::vector<std::uint32_t> published;
    std::uint64_t failures = 0, dropped = 0;
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        auto ble = co_await start("ble", Publish::fail, Shutdown::fail);
        std::optional<SinkHandle> none;
        for (std::uint32_t seq = 1; seq <= 4; ++seq) fanout(sample(seq), none, ble.handle);
        ble.handle->sender.close();
        co_await await_sink("cloud", std::nullopt);
        co_await await_sink("ble", std::move(ble.handle->task), 5s);
        published = ble.seen.current();
        failures = ble.handle->publish_failures->load();
        dropped = ble.handle->dropped;
    }(), 10s);
    EXPECT_EQ(published, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(failures, 4u) << "counted for the metrics endpoint";
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(capture.matching({"WARN", "sink publish failed", "sink=ble", "error=\"publish refused\""}).size(), 4u);
    auto lines = capture.lines();
    std::vector<std::string> order;
    for (const auto& line : lines) {
        for (const char* message : {"sink channel closed; running shutdown", "sink shutdown error", "sink task exited"}) {
            if (line.find(message) != std::string::npos) order.push_back(message);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sink channel closed; running shutdown", "sink shutdown error",
                                               "sink task exited"}));
    EXPECT_EQ(capture.matching({"sink shutdown error", "sink=ble", "error=\"shutdown refused\""}).size(), 1u);
    EXPECT_EQ(capture.matching({"sink=cloud"}).size(), 0u);
}

TEST(SinkFramework, FailedTaskClosesItsChannelAndIsReported) {
    testing::LogCapture capture;
    asio::io_context io;
    testing::run_async(io, []() -> asio::awaitable<void> {
        auto cloud = co_await start("cloud", Publish::throw_);
        std::optional<SinkHandle> none;
        fanout(sample(1), cloud.handle, none);
        auto task = std::move(cloud.handle->task);
        auto joined = co_await task.join_for(5s);
        EXPECT_EQ(joined.kind, runtime::JoinResult::Kind::failed);
        fanout(sample(2), cloud.handle, none);
        co_await await_sink("cloud", std::move(task), 5s);
    }(), 10s);
    EXPECT_EQ(capture.matching({"WARN", "channel full; dropping sample for this sink", "sink=cloud",
                                "error=\"channel closed\""}).size(), 1u);
    EXPECT_EQ(capture.matching({"WARN", "sink task panicked", "sink=cloud", "error=\"sink exploded\""}).size(), 1u);
}

TEST(SinkFramework, HangingShutdownIsAbandoned) {
    testing::LogCapture capture;
    asio::io_context io;
    testing::run_async(io, []() -> asio::awaitable<void> {
        auto ble = co_await start("ble", Publish::ok, Shutdown::hang);
        ble.handle->sender.close();
        co_await await_sink("ble", std::move(ble.handle->task), 50ms);
    }(), 10s);
    EXPECT_EQ(capture.count("sink channel closed; running shutdown"), 1u);
    EXPECT_EQ(capture.count("sink task did not exit within 10s; abandoning"), 1u);
    EXPECT_EQ(capture.count("sink shutdown complete"), 0u);
}

}  // namespace
}  // namespace tarvane_embed::sink
