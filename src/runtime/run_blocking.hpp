#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/notifier.hpp"

namespace tarvane_embed::runtime {

struct BlockingFailure {
    enum class Kind { timed_out, panicked };
    Kind kind;
    std::string what;
};

template <class T>
using BlockingResult = std::expected<T, BlockingFailure>;

inline constexpr auto no_time_limit = std::chrono::steady_clock::duration::max();

// Runs `fn` on the blocking pool and waits for its result, at most `limit`. When the limit
// passes first the result is abandoned: it is destroyed on the pool thread when it arrives, so
// whatever it owns (an opened port, say) is released then.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> run_blocking(asio::any_io_executor pool, F fn,
                                                std::chrono::steady_clock::duration limit = no_time_limit) {
    using namespace asio::experimental::awaitable_operators;
    struct State {
        std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
        std::optional<BlockingResult<R>> result;
    };
    auto state = std::make_shared<State>();

    asio::post(pool, [state, fn = std::move(fn)]() mutable {
        std::optional<BlockingResult<R>> result;
        try {
            result.emplace(fn());
        } catch (const std::exception& e) {
            result.emplace(std::unexpected(BlockingFailure{BlockingFailure::Kind::panicked, e.what()}));
        } catch (...) {
            result.emplace(std::unexpected(BlockingFailure{BlockingFailure::Kind::panicked, "unknown failure"}));
        }
        {
            std::lock_guard lock(state->notifier->mutex);
            state->result.emplace(std::move(*result));
        }
        state->notifier->wake();
    });

    auto arrived = [s = state.get()] { return s->result.has_value(); };
    if (limit == no_time_limit) {
        co_await state->notifier->async_wait(arrived, asio::use_awaitable);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto outcome = co_await (state->notifier->async_wait(arrived, asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            co_return std::unexpected(BlockingFailure{BlockingFailure::Kind::timed_out,
                                                      "deadline has elapsed"});
        }
    }
    std::lock_guard lock(state->notifier->mutex);
    // The wait ends without a result only when it was cancelled (the task is being stopped): end
    // the task as the unlimited wait does, with operation_aborted, rather than read an empty slot.
    if (!state->result) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*state->result);
}

}  // namespace tarvane_embed::runtime
