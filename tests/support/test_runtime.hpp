#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/time_scale.hpp"

namespace tarvane_embed::testing {

namespace asio = boost::asio;

// The agent's runtime in miniature: an io_context run by two threads for the whole test, and a
// blocking pool. Coroutines are started on it and waited for from the test thread, each on a
// strand of its own as the agent starts its tasks: a race of awaitables (`||`) hands cancellation
// from one branch to another, which is only sound when the branches cannot run at the same time.
class TestRuntime {
public:
    TestRuntime() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestRuntime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        pool_.stop();
        pool_.join();
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::any_io_executor pool() { return pool_.get_executor(); }

    // Runs `body` on the runtime and returns its value; throws when it takes longer than `limit`.
    template <class T>
    T run(asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto wrapper = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
            try {
                out->set_value(co_await std::move(inner));
            } catch (...) {
                out->set_exception(std::current_exception());
            }
        };
        asio::co_spawn(asio::make_strand(io_), wrapper(std::move(body), promise), asio::detached);
        if (future.wait_for(scaled(limit)) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool pool_{2};
    std::vector<std::thread> threads_;
};

}  // namespace tarvane_embed::testing
