#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/notifier.hpp"

namespace tarvane_embed::runtime {

enum class SendError { full, closed };

// A bounded FIFO with one producer and one consumer. Sending never waits. After the sender
// closes (or is destroyed) the receiver still gets every queued item, then end of stream.
// Destroying the receiver makes every later send report `closed`. Memory follows what is queued:
// nothing is set aside for the capacity, which is only a ceiling.
template <class T>
class Channel {
    struct State {
        explicit State(std::size_t limit) : capacity(limit) {}
        std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
        std::size_t capacity;
        std::deque<T> items;
        bool sender_alive = true;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        std::expected<void, SendError> try_send(T item) {
            if (!state_) return std::unexpected(SendError::closed);
            {
                std::lock_guard lock(state_->notifier->mutex);
                if (!state_->receiver_alive) return std::unexpected(SendError::closed);
                if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::full);
                state_->items.push_back(std::move(item));
            }
            state_->notifier->wake();
            return {};
        }

        // How many items wait, and how many may.
        std::size_t size() const {
            if (!state_) return 0;
            std::lock_guard lock(state_->notifier->mutex);
            return state_->items.size();
        }
        std::size_t capacity() const { return state_ ? state_->capacity : 0; }

        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->notifier->mutex);
                state_->sender_alive = false;
            }
            state_->notifier->wake();
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->notifier->mutex);
            state_->receiver_alive = false;
            std::deque<T>().swap(state_->items);
        }

        // Waits until an item is queued or the sender has closed; takes nothing. Together with
        // try_receive this lets a caller race the wait against something else without an item
        // being taken out by the losing side. A cancelled wait just ends (no exception: losing
        // such a race is the common case), so the caller looks at the queue before taking.
        asio::awaitable<void> ready() {
            auto waited = wait_ready();
            co_await std::move(waited);
        }

        // The next item if one is queued, without waiting.
        std::optional<T> try_receive() {
            std::lock_guard lock(state_->notifier->mutex);
            if (state_->items.empty()) return std::nullopt;
            std::optional<T> item = std::move(state_->items.front());
            state_->items.pop_front();
            return item;
        }

        // True once the sender has closed and every queued item has been taken.
        bool finished() const {
            std::lock_guard lock(state_->notifier->mutex);
            return state_->items.empty() && !state_->sender_alive;
        }

        // The next item, or nullopt once the sender has closed and the queue is empty. Throws
        // operation_aborted when cancelled.
        asio::awaitable<std::optional<T>> receive() {
            auto waited = wait_ready();
            if (co_await std::move(waited)) throw boost::system::system_error(asio::error::operation_aborted);
            co_return try_receive();
        }

    private:
        // True when the wait was cancelled.
        asio::awaitable<bool> wait_ready() {
            auto state = state_;
            auto [ec] = co_await state->notifier->async_wait(
                [s = state.get()] { return !s->items.empty() || !s->sender_alive; },
                asio::as_tuple(asio::use_awaitable));
            co_return static_cast<bool>(ec);
        }

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity == 0 ? 1 : capacity);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tarvane_embed::runtime
