#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/notifier.hpp"

namespace tarvane_embed::runtime {

struct JoinResult {
    enum class Kind { finished, failed, timed_out };
    Kind kind;
    // For `failed`: what ended the task (an escaped exception or its cancellation).
    std::string what;
};

// The handle of a task started with `spawn`. Dropping the handle detaches the task.
class TaskHandle {
    struct State {
        std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        bool done = false;
        std::optional<std::string> failure;

        explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
    };

public:
    // Requests terminal cancellation; the task sees it at its next suspension point.
    void cancel() {
        asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
    }

    bool finished() const {
        std::lock_guard lock(state_->notifier->mutex);
        return state_->done;
    }

    // Waits for the task to end, however long that takes (race it against a limit of your own).
    asio::awaitable<void> join() {
        auto state = state_;
        // A cancelled wait just ends, without an exception (see Watch::changed).
        auto waited = state->notifier->async_wait([s = state.get()] { return s->done; },
                                                  asio::as_tuple(asio::use_awaitable));
        co_await std::move(waited);
    }

    // Waits for the task to end, at most `limit`.
    asio::awaitable<JoinResult> join_for(std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        auto state = state_;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto outcome = co_await (state->notifier->async_wait([s = state.get()] { return s->done; },
                                                             asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) co_return JoinResult{JoinResult::Kind::timed_out, {}};
        std::lock_guard lock(state->notifier->mutex);
        if (state->failure) co_return JoinResult{JoinResult::Kind::failed, *state->failure};
        co_return JoinResult{JoinResult::Kind::finished, {}};
    }

private:
    friend TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> body);
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// Starts `body` as a task of its own (on a strand of `executor`, so that cancellation requests
// are serialised with the task's own steps).
inline TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
    auto state = std::make_shared<TaskHandle::State>(std::move(executor));
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                       {
                           std::lock_guard lock(state->notifier->mutex);
                           state->done = true;
                           if (failure) {
                               try {
                                   std::rethrow_exception(failure);
                               } catch (const std::exception& e) {
                                   state->failure = e.what();
                               } catch (...) {
                                   state->failure = "unknown failure";
                               }
                           }
                       }
                       state->notifier->wake();
                   }));
    return TaskHandle(std::move(state));
}

}  // namespace tarvane_embed::runtime
