#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/channel.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "support/run_async.hpp"

namespace tarvane_embed::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(Channel, ReportsFullWithoutWaitingAndKeepsOrder) {
    auto [tx, rx] = Channel<int>::create(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto third = tx.try_send(3);
    ASSERT_FALSE(third);
    // The refusal must be immediate: nothing is running that could take an item and make room.
    EXPECT_EQ(third.error(), SendError::full);

    asio::io_context io;
    auto first = run_async(io, rx.receive());
    EXPECT_EQ(first, 1);
    // Taking one item freed one slot. The refused 3 was never queued, so 4 comes directly after 2.
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(run_async(io, rx.receive()), 2);
    EXPECT_EQ(run_async(io, rx.receive()), 4);
}

TEST(Channel, ReceiverDrainsQueuedItemsAfterClose) {
    auto [tx, rx] = Channel<std::string>::create(4);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    tx.close();
    EXPECT_EQ(tx.try_send("c").error(), SendError::closed);

    asio::io_context io;
    auto drained = run_async(io, [](Channel<std::string>::Receiver& rx) -> asio::awaitable<std::vector<std::string>> {
        // After the close, receive still hands out what was queued and then an empty optional,
        // which ends the loop.
        std::vector<std::string> got;
        while (auto item = co_await rx.receive()) got.push_back(*item);
        co_return got;
    }(rx));
    EXPECT_EQ(drained, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, DroppedReceiverClosesTheChannelForTheSender) {
    // The receiver is moved into a block of its own and destroyed at the closing brace; moving it
    // is what lets the test end its life early.
    auto [tx, rx] = Channel<int>::create(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(1).error(), SendError::closed);
}

TEST(Channel, ManyItemsAcrossThreadsArriveInOrder) {
    constexpr int total = 20000;
    // Four slots for 20000 items make the producer run into a full channel and the receiver into
    // an empty one, so both paths are used under real contention.
    auto [tx, rx] = Channel<int>::create(4);
    asio::io_context io;
    std::thread producer([&tx] {
        // The counter advances only on success, so a refused number is offered again and none is
        // skipped.
        for (int i = 0; i < total;) {
            if (tx.try_send(i)) ++i;
            else std::this_thread::yield();
        }
        // Without this the receiving loop would wait for another item after the last one.
        tx.close();
    });
    auto received = run_async(io, [](Channel<int>::Receiver& rx) -> asio::awaitable<int> {
        int expected = 0;
        while (auto item = co_await rx.receive()) {
            // A lost, repeated or reordered item shows up as the first mismatch and gives -1,
            // which can never equal the total.
            if (*item != expected) co_return -1;
            ++expected;
        }
        co_return expected;
    }(rx), 20s, 2);
    producer.join();
    EXPECT_EQ(received, total);
}

TEST(Watch, ChangedSeesSetsAndSenderRelease) {
    auto [tx, rx] = Watch<bool>::create(false);
    asio::io_context io;
    EXPECT_FALSE(rx.current());
    tx.set(true);
    // The value was set before anyone waited, and the change must still be reported.
    EXPECT_TRUE(run_async(io, rx.changed()));
    EXPECT_TRUE(rx.current());
    { auto released = std::move(tx); }
    EXPECT_TRUE(rx.sender_gone());
    // The earlier change has been consumed and the sender is gone, so false means that no further
    // change can come.
    EXPECT_FALSE(run_async(io, rx.changed()));
}

TEST(Watch, ChangedLosesARaceAgainstATimerCleanly) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = Watch<bool>::create(false);
    asio::io_context io;
    auto winner = run_async(io, [](Watch<bool>::Receiver& rx) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        // The first of the two to finish cancels the other, and the index tells which it was: 0
        // for the change, 1 for the timer. as_tuple makes the timer return its error code instead
        // of throwing.
        auto result = co_await (rx.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return result.index();
    }(rx), 5s);
    EXPECT_EQ(winner, 1u);
    // Losing the race must not use up or block the next change.
    tx.set(true);
    EXPECT_TRUE(run_async(io, rx.changed(), 5s));
}

// The waits that are raced against timers and each other lose nearly every race; cancelled,
// they end without an exception (a throw per lost race was most of their cost). Only receive(),
// which is awaited on its own, still reports a cancellation by throwing.
TEST(Primitives, CancelledWaitsEndWithoutAnExceptionExceptReceive) {
    auto [wtx, wrx] = Watch<bool>::create(false);
    auto [ctx, crx] = Channel<int>::create(1);
    asio::io_context io;
    // The lambda captures nothing on purpose: the closure is destroyed at the end of this
    // statement while its coroutine keeps running, so a capture would dangle.
    auto endless = spawn(io.get_executor(), []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }());

    struct Outcome {
        bool completed = false;
        bool threw = false;
    };
    // Takes a function that makes the wait, so the awaitable is created and started here. It
    // starts the wait, confirms that it is pending, cancels it and reports how it ended.
    auto cancel_soon = [&](auto make_wait) {
        Outcome outcome;
        asio::cancellation_signal signal;
        // The trailing pack accepts whatever the wait returns, or nothing, so one handler serves
        // waits with different result types.
        asio::co_spawn(io, make_wait(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr failure, auto...) {
                           outcome.completed = true;
                           outcome.threw = failure != nullptr;
                       }));
        // Runs what is ready without blocking, which brings the coroutine to its suspension point;
        // the signal needs a pending operation to act on.
        io.poll();
        EXPECT_FALSE(outcome.completed) << "the wait should still be pending";
        signal.emit(asio::cancellation_type::terminal);
        // The limit turns a wait that ignores cancellation into a failed expectation instead of a
        // hung test.
        auto limit = std::chrono::steady_clock::now() + 5s;
        while (!outcome.completed && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
        return outcome;
    };

    auto changed = cancel_soon([&] { return wrx.changed(); });
    auto ready = cancel_soon([&] { return crx.ready(); });
    auto join = cancel_soon([&] { return endless.join(); });
    auto receive = cancel_soon([&] { return crx.receive(); });
    for (auto [name, outcome, throws] : {std::tuple{"Watch::changed", changed, false},
                                         std::tuple{"Channel::ready", ready, false},
                                         std::tuple{"TaskHandle::join", join, false},
                                         std::tuple{"Channel::receive", receive, true}}) {
        EXPECT_TRUE(outcome.completed) << name;
        EXPECT_EQ(outcome.threw, throws) << name;
    }
    // The primitives still work after a cancelled wait.
    wtx.set(true);
    EXPECT_TRUE(run_async(io, wrx.changed(), 5s));
    ASSERT_TRUE(ctx.try_send(7));
    EXPECT_EQ(run_async(io, crx.receive(), 5s), 7);
    endless.cancel();
}

TEST(Task, JoinReportsFinishedFailedAndTimedOut) {
    asio::io_context io;
    auto outcome = run_async(io, []() -> asio::awaitable<std::vector<JoinResult>> {
        auto ex = co_await asio::this_coro::executor;
        auto quick = spawn(ex, []() -> asio::awaitable<void> { co_return; }());
        auto failing = spawn(ex, []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the call itself, before spawn had a task to record it in.
            co_return;
        }());
        auto slow = spawn(ex, []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }());
        std::vector<JoinResult> results;
        results.push_back(co_await quick.join_for(5s));
        results.push_back(co_await failing.join_for(5s));
        // A join that times out gives up only the waiting; the task runs on, so it can be
        // cancelled and joined again below.
        results.push_back(co_await slow.join_for(20ms));
        slow.cancel();
        results.push_back(co_await slow.join_for(5s));
        co_return results;
    }(), 10s);
    ASSERT_EQ(outcome.size(), 4u);
    EXPECT_EQ(outcome[0].kind, JoinResult::Kind::finished);
    EXPECT_EQ(outcome[1].kind, JoinResult::Kind::failed);
    EXPECT_EQ(outcome[1].what, "boom");
    EXPECT_EQ(outcome[2].kind, JoinResult::Kind::timed_out);
    // The timer wait took the cancellation as a value, so the task ended normally.
    EXPECT_EQ(outcome[3].kind, JoinResult::Kind::finished);
}

TEST(Task, CancelInterruptsAWaitThatThrows) {
    asio::io_context io;
    auto outcome = run_async(io, []() -> asio::awaitable<JoinResult> {
        auto task = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            // Without as_tuple the cancelled wait throws, so this task ends as failed where the
            // one in the previous test finished.
            co_await t.async_wait(asio::use_awaitable);
        }());
        // Cancelled directly after the spawn, so the task may not have reached its timer yet.
        task.cancel();
        co_return co_await task.join_for(5s);
    }(), 10s);
    EXPECT_EQ(outcome.kind, JoinResult::Kind::failed);
    EXPECT_FALSE(outcome.what.empty());
}

// Counts live objects. A move hands over the counter pointer and leaves null behind, so a value
// moved several times is still counted once and released once.
struct Tracked {
    explicit Tracked(std::atomic<int>& live) : live_(&live) { ++*live_; }
    Tracked(Tracked&& other) noexcept : live_(std::exchange(other.live_, nullptr)) {}
    ~Tracked() {
        if (live_) --*live_;
    }
    std::atomic<int>* live_;
};

TEST(RunBlocking, ReturnsTheValueOrThePanic) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto value = run_async(io, run_blocking(pool.get_executor(), [] { return 7; }, 5s));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    // The return type is written out because a body that only throws would be deduced as void.
    auto panicked = run_async(io, run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("bad"); }));
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().kind, BlockingFailure::Kind::panicked);
    EXPECT_EQ(panicked.error().what, "bad");
}

TEST(RunBlocking, LateResultIsDisposedOf) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::atomic<int> live{0};
    std::promise<void> release;
    // A shared future can be copied, so the job can hold its own copy of the gate.
    auto gate = release.get_future().share();
    // The job is held at the gate until the 20 ms limit has passed, so its result is certain to be
    // late.
    auto outcome = run_async(io, run_blocking(pool.get_executor(), [&live, gate] {
        gate.wait();
        return Tracked(live);
    }, 20ms));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, BlockingFailure::Kind::timed_out);
    release.set_value();
    // Waits for the job to end. Only then is the count final, and the job refers to live, which
    // must outlast it.
    pool.join();
    EXPECT_EQ(live.load(), 0);
}

// A task cancelled while it waits for blocking work under a limit ends as cancelled: the wait was
// cut short, so there is no result to hand back (reading one would read an empty slot).
TEST(RunBlocking, ACancelledLimitedWaitEndsTheTask) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto outcome = run_async(io, [](asio::any_io_executor pool, std::shared_future<void> gate) -> asio::awaitable<JoinResult> {
        auto task = spawn(co_await asio::this_coro::executor, [](asio::any_io_executor pool,
                                                                  std::shared_future<void> gate) -> asio::awaitable<void> {
            // Named locals: gcc 12 destroys a temporary with a destructor in a co_await twice.
            auto work = [gate] {
                gate.wait();
                return std::string(64, 'x');
            };
            auto waiting = run_blocking(pool, std::move(work), 1h);
            auto value = co_await std::move(waiting);
            // Not reached: a value here would be read from a result that never arrived.
            throw std::runtime_error(value ? "returned a value of " + std::to_string(value->size()) + " bytes"
                                           : "returned a failure");
        }(pool, gate));
        asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
        co_await settle.async_wait(asio::use_awaitable);
        task.cancel();
        co_return co_await task.join_for(5s);
    }(pool.get_executor(), gate), 10s);
    release.set_value();
    pool.join();
    EXPECT_EQ(outcome.kind, JoinResult::Kind::failed);
    EXPECT_EQ(outcome.what.find("returned"), std::string::npos) << outcome.what;
}

}  // namespace
}  // namespace tarvane_embed::runtime
