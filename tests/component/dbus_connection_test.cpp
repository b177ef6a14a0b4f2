#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "dbus/connection.hpp"
#include "support/private_bus.hpp"

namespace tarvane_embed::dbus {
namespace {

using namespace std::chrono_literals;

// A connection on a private bus whose daemon can be stopped. The runtime has a single worker
// thread, so that anything blocking the connection's strand also stops every other task here.
class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() : guard_(asio::make_work_guard(io_)), worker_([this] { io_.run(); }) {}

    void SetUp() override {
        bus_.export_address();
        auto opened = run(Connection::open_system(io_.get_executor(), pool_.get_executor()));
        ASSERT_TRUE(opened) << "connecting did not finish";
        ASSERT_TRUE(*opened) << opened->error().full_text();
        connection_ = std::move(**opened);
    }

    ~ConnectionTest() override {
        bus_.resume();
        connection_.reset();
        guard_.reset();
        worker_.join();
        pool_.join();
    }

    // Runs `body` on the worker; nullopt when it has not finished within `limit`.
    template <class T>
    std::optional<T> run(asio::awaitable<T> body, std::chrono::milliseconds limit = 20s) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto wrapper = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
            out->set_value(co_await std::move(inner));
        };
        asio::co_spawn(io_, wrapper(std::move(body), promise), asio::detached);
        if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // Queues far more signals than the socket to a stopped daemon can hold.
    void overfill() {
        std::vector<std::uint8_t> filler(64 * 1024, 0x5a);
        for (int i = 0; i < 32; ++i) {
            auto message = signal("/org/tarvane/test", "org.tarvane.Test", "Filler");
            Writer(message.get()).bytes(filler);
            auto queued = run(connection_->emit(std::move(message)));
            ASSERT_TRUE(queued && *queued);
        }
    }

    static asio::awaitable<bool> nothing() { co_return true; }

    testing::PrivateBus bus_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread worker_;
    asio::thread_pool pool_{1};
    std::shared_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, FlushGivesUpAtItsLimitWhileTheBusDoesNotReadAndSucceedsOnceItDoes) {
    auto empty = run(connection_->flush(10s));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty) << "nothing queued: flushed at once";

    bus_.pause();
    overfill();
    auto stuck = run(connection_->flush(100ms));
    ASSERT_TRUE(stuck) << "flush did not return";
    EXPECT_FALSE(*stuck);

    bus_.resume();
    auto drained = run(connection_->flush(20s), 30s);
    ASSERT_TRUE(drained);
    EXPECT_TRUE(*drained);
}

TEST_F(ConnectionTest, ClosingDoesNotWaitForABusThatDoesNotRead) {
    bus_.pause();
    overfill();
    connection_.reset();
    // The close runs on the only worker thread: a close that waited for the queue to drain
    // would keep this from ever running.
    auto after = run(nothing(), 10s);
    EXPECT_TRUE(after) << "the runtime is blocked by the closing connection";
}

}  // namespace
}  // namespace tarvane_embed::dbus
