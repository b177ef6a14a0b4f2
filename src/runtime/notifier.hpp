#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace tarvane_embed::runtime {

namespace asio = boost::asio;

// The waiting half of every primitive here: a mutex that guards the owner's state, and the
// operations suspended until that state changes. Waits complete on their own executor, never
// inside the notifier's lock, and support per-operation cancellation (so they can lose a race
// against a timer in an `||` expression).
class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    std::mutex mutex;

    // Suspends until `ready()` (evaluated under `mutex`, now and after each wake_all) is true.
    // Completes with operation_aborted when cancelled first.
    template <class Ready, class Token>
    auto async_wait(Ready ready, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler, Ready ready) {
                std::unique_lock lock(self->mutex);
                if (ready()) {
                    lock.unlock();
                    complete(std::move(handler), {});
                    return;
                }
                auto id = self->next_id_++;
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Notifier>(self), id](asio::cancellation_type) {
                        if (auto notifier = weak.lock()) notifier->cancel(id);
                    });
                }
                self->waiters_.push_back({id, std::move(ready), wrap(std::move(handler))});
            },
            token, std::move(ready));
    }

    // Re-checks every waiter's condition and completes those that hold. Takes the lock itself.
    void wake() {
        std::vector<Completion> ready;
        {
            std::lock_guard lock(mutex);
            std::erase_if(waiters_, [&](Waiter& waiter) {
                if (!waiter.ready()) return false;
                ready.push_back(std::move(waiter.completion));
                return true;
            });
        }
        for (auto& completion : ready) completion(boost::system::error_code{});
    }

private:
    using Completion = std::move_only_function<void(boost::system::error_code)>;

    struct Waiter {
        std::uint64_t id;
        std::move_only_function<bool()> ready;
        Completion completion;
    };

    template <class Handler>
    static void complete(Handler handler, boost::system::error_code ec) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, asio::append(std::move(handler), ec));
    }

    // Keeps the handler's executor busy while it waits here, so that a run() loop does not
    // return underneath a suspended coroutine.
    template <class Handler>
    static Completion wrap(Handler handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        return [handler = std::move(handler), work = std::move(work)](boost::system::error_code ec) mutable {
            complete(std::move(handler), ec);
        };
    }

    void cancel(std::uint64_t id) {
        Completion completion;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
            if (it == waiters_.end()) return;
            completion = std::move(it->completion);
            waiters_.erase(it);
        }
        completion(asio::error::operation_aborted);
    }

    std::uint64_t next_id_ = 0;
    std::vector<Waiter> waiters_;
};

}  // namespace tarvane_embed::runtime
