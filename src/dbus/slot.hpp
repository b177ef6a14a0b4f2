#pragma once

#include <functional>
#include <utility>

namespace tarvane_embed::dbus {

// Something registered on a connection (an exported object, a match rule) that is undone when
// this object goes. Moving hands the registration on; an empty slot undoes nothing. Undoing after
// the connection has closed does nothing.
class Slot {
public:
    Slot() = default;
    explicit Slot(std::function<void()> undo) : undo_(std::move(undo)) {}
    Slot(Slot&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
        if (this != &other) {
            reset();
            undo_ = std::exchange(other.undo_, nullptr);
        }
        return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }

    void reset() {
        if (auto undo = std::exchange(undo_, nullptr)) undo();
    }
    explicit operator bool() const { return static_cast<bool>(undo_); }

private:
    std::function<void()> undo_;
};

}  // namespace tarvane_embed::dbus
