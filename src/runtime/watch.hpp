#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/notifier.hpp"

namespace tarvane_embed::runtime {

// A single-value broadcast cell. The one sender sets the value; any number of receivers read
// the current value and wait for it to change. Releasing the sender wakes every receiver.
template <class T>
class Watch {
    struct State {
        std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
        T value;
        std::uint64_t version = 0;
        bool sender_alive = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

        void set(T value) {
            {
                std::lock_guard lock(state_->notifier->mutex);
                state_->value = std::move(value);
                ++state_->version;
            }
            state_->notifier->wake();
        }

    private:
        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->notifier->mutex);
                state_->sender_alive = false;
            }
            state_->notifier->wake();
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        T current() const {
            std::lock_guard lock(state_->notifier->mutex);
            return state_->value;
        }

        // The current value, marked as seen: changed() then waits for a newer one.
        T take_current() {
            std::lock_guard lock(state_->notifier->mutex);
            seen_ = state_->version;
            return state_->value;
        }

        bool sender_gone() const {
            std::lock_guard lock(state_->notifier->mutex);
            return !state_->sender_alive;
        }

        // Waits until the value is set again after the last change this receiver saw, or the
        // sender is gone. Returns true for a new value, false when only the sender went away or
        // the wait was cancelled (sender_gone() tells them apart). A cancelled wait ends without
        // an exception: it is how this wait loses a race in an `||` expression, every time the
        // other side wins, and a throw there costs more than the rest of the wait.
        asio::awaitable<bool> changed() {
            auto state = state_;
            auto seen = seen_;
            auto [ec] = co_await state->notifier->async_wait(
                [s = state.get(), seen] { return s->version != seen || !s->sender_alive; },
                asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            std::lock_guard lock(state->notifier->mutex);
            seen_ = state->version;
            co_return state->version != seen;
        }

    private:
        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto state = std::make_shared<State>();
        state->value = std::move(initial);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tarvane_embed::runtime
