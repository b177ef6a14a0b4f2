#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <dbus/dbus.h>

namespace tarvane_embed::dbus {

namespace asio = boost::asio;

// What the watch set needs of a libdbus watch.
struct LibdbusWatch {
    using Watch = DBusWatch*;
    static int fd(Watch watch) { return dbus_watch_get_unix_fd(watch); }
    static bool enabled(Watch watch) { return dbus_watch_get_enabled(watch); }
    static unsigned flags(Watch watch) { return dbus_watch_get_flags(watch); }
    static void handle(Watch watch, unsigned flags) { dbus_watch_handle(watch, flags); }
};

// libdbus's watches as Asio waits: one duplicated descriptor per watch (so that the read and the
// write watch of one socket wait independently), a wait per direction while the watch is enabled,
// re-armed after each dbus_watch_handle. Every function here runs on the strand given at
// construction, and so do the completions.
//
// Disabling a watch cancels its waits, but their handlers may run only after libdbus has enabled
// the watch again. Each wait therefore carries the generation it was started in: disabling starts
// a new generation, enabling arms fresh waits at once, and the completion of an older wait is
// ignored whenever it runs.
template <class Traits = LibdbusWatch>
class WatchSet {
public:
    using Watch = typename Traits::Watch;
    using Strand = asio::strand<asio::any_io_executor>;

    // `after_handle` runs (on the strand) each time a watch has been handled.
    WatchSet(Strand strand, std::function<void()> after_handle)
        : state_(std::make_shared<State>(std::move(strand), std::move(after_handle))) {}
    ~WatchSet() { clear(); }
    WatchSet(const WatchSet&) = delete;
    WatchSet& operator=(const WatchSet&) = delete;

    bool add(Watch watch) {
        int fd = ::dup(Traits::fd(watch));
        if (fd < 0) return false;
        auto entry = std::make_unique<Entry>(watch, asio::posix::stream_descriptor(state_->strand, fd));
        auto* raw = entry.get();
        state_->entries[watch] = std::move(entry);
        State::arm(state_, *raw);
        return true;
    }

    void remove(Watch watch) { state_->entries.erase(watch); }

    void toggle(Watch watch) {
        auto it = state_->entries.find(watch);
        if (it == state_->entries.end()) return;
        auto& entry = *it->second;
        if (Traits::enabled(watch)) {
            State::arm(state_, entry);
            return;
        }
        ++entry.generation;
        entry.read_pending = false;
        entry.write_pending = false;
        boost::system::error_code ignored;
        entry.descriptor.cancel(ignored);
    }

    void clear() { state_->entries.clear(); }

private:
    struct Entry {
        Entry(Watch w, asio::posix::stream_descriptor d) : watch(w), descriptor(std::move(d)) {}
        Watch watch;
        asio::posix::stream_descriptor descriptor;  // our own duplicate, closed with the entry
        std::uint64_t generation = 0;
        bool read_pending = false;
        bool write_pending = false;
    };

    struct State {
        State(Strand s, std::function<void()> after) : strand(std::move(s)), after_handle(std::move(after)) {}
        Strand strand;
        std::function<void()> after_handle;
        std::map<Watch, std::unique_ptr<Entry>> entries;

        static void arm(const std::shared_ptr<State>& state, Entry& entry) {
            if (!Traits::enabled(entry.watch)) return;
            unsigned flags = Traits::flags(entry.watch);
            if ((flags & DBUS_WATCH_READABLE) && !entry.read_pending) {
                entry.read_pending = true;
                wait(state, entry, asio::posix::stream_descriptor::wait_read, DBUS_WATCH_READABLE);
            }
            if ((flags & DBUS_WATCH_WRITABLE) && !entry.write_pending) {
                entry.write_pending = true;
                wait(state, entry, asio::posix::stream_descriptor::wait_write, DBUS_WATCH_WRITABLE);
            }
        }

        static void wait(const std::shared_ptr<State>& state, Entry& entry,
                         asio::posix::stream_descriptor::wait_type type, unsigned flag) {
            entry.descriptor.async_wait(
                type, [state, watch = entry.watch, generation = entry.generation, flag](boost::system::error_code ec) {
                    auto it = state->entries.find(watch);
                    // Removed, or disabled since this wait began: a newer wait (if any) is in charge.
                    if (it == state->entries.end() || it->second->generation != generation) return;
                    auto& current = *it->second;
                    (flag == DBUS_WATCH_READABLE ? current.read_pending : current.write_pending) = false;
                    if (ec == asio::error::operation_aborted) {
                        arm(state, current);
                        return;
                    }
                    Traits::handle(watch, ec ? (DBUS_WATCH_ERROR | DBUS_WATCH_HANGUP) : flag);
                    state->after_handle();
                    // Handling may have removed the watch, or toggled it.
                    auto again = state->entries.find(watch);
                    if (again != state->entries.end()) arm(state, *again->second);
                });
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace tarvane_embed::dbus
