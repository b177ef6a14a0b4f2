#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarvane_embed::testing {

namespace asio = boost::asio;

// Runs one coroutine to its end on `io` (with `threads` threads) and returns its value.
// Throws when it has not finished within `limit`, so no test can hang. The coroutine runs on a
// strand, as the agent's tasks do, so that more threads never run two branches of a race at once.
template <class T>
T run_async(asio::io_context& io, asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(30),
            int threads = 1) {
    // Work finished late on another thread (a blocking-pool job releasing its hold on the
    // context) stops a context that has run out of work. Holding work for the whole call, and
    // restarting only once it is held, keeps such a stop from cutting this run short.
    auto hold = asio::make_work_guard(io);
    io.restart();
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    auto store = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    asio::co_spawn(asio::make_strand(io), store(std::move(body), result), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
    io.run_for(limit);
    io.stop();
    for (auto& t : extra) t.join();
    if (!done) throw std::runtime_error("coroutine did not finish in time");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run_async(asio::io_context& io, asio::awaitable<void> body,
                      std::chrono::milliseconds limit = std::chrono::seconds(30), int threads = 1) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    run_async<bool>(io, wrapped(std::move(body)), limit, threads);
}

}  // namespace tarvane_embed::testing
