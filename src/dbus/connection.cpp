/*
 * Runs one private libdbus connection on an asio strand and offers it to coroutines on other
 * executors. Public calls post a closure to the strand, which does the libdbus work and hands the
 * result back through a OneShot. In the other direction, libdbus hooks report sockets, time-outs
 * and queued data; these end in a posted dispatch that feeds the filter, reply callbacks and
 * exported objects. Connection is a thin owner whose destructor posts the shutdown, while Core
 * stays alive through the shared pointers held by queued work. Flush before dropping a Connection,
 * or queued messages are lost.
 */
#include "dbus/connection.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "dbus/watch_set.hpp"
#include "runtime/log.hpp"
#include "runtime/notifier.hpp"
#include "runtime/run_blocking.hpp"

namespace tarvane_embed::dbus {
namespace {

constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* introspectable_interface = "org.freedesktop.DBus.Introspectable";
constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";
constexpr auto open_limit = std::chrono::seconds(25);

const log::Logger logger{"tarvane_embed::dbus"};

// A value handed from the strand to a waiting coroutine once.
template <class T>
struct OneShot {
    // Held by shared pointer together with its mutex, which guards `value` as well, since the
    // setter runs on the strand and the waiter may run on another thread.
    std::shared_ptr<runtime::Notifier> notifier = std::make_shared<runtime::Notifier>();
    std::optional<T> value;

    // The value is stored under the lock but the wake comes after it is released, so a woken
    // waiter does not run straight into a mutex still held here.
    void set(T v) {
        {
            std::lock_guard lock(notifier->mutex);
            value.emplace(std::move(v));
        }
        notifier->wake();
    }

    // Meant for one waiter, as the value is moved out. The optional stays engaged afterwards, so
    // `on_reply` can still tell that an answer was given. The predicate captures `this`, so the
    // OneShot has to outlive the wait; callers keep it in a shared_ptr.
    asio::awaitable<T> wait() {
        co_await notifier->async_wait([this] { return value.has_value(); }, asio::use_awaitable);
        std::lock_guard lock(notifier->mutex);
        co_return std::move(*value);
    }
};

// The variant is declared with `p.signature`, so `p.write` must append exactly one complete value
// of that type.
void append_property_value(Writer& w, const Property& p) {
    w.variant(p.signature.c_str(), [&](Writer& v) { p.write(v); });
}

// Writes the a{sv} shape shared by GetAll and GetManagedObjects. Each value comes from calling
// `p.write` now, so the reply carries the state at the time of the call.
void append_properties(Writer& w, const Interface& iface) {
    w.array("{sv}", [&](Writer& dict) {
        for (const auto& p : iface.properties) {
            dict.dict_entry([&](Writer& e) {
                e.string(p.name);
                append_property_value(e, p);
            });
        }
    });
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped a
// second time.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Splits a signature into its complete types and writes one arg element for each: "sa{sv}" gives
// two, of type s and a{sv}. An empty signature means no arguments and returns early, because the
// loop body runs once before it tests for a next type.
std::string signature_args(const std::string& signature, const char* direction) {
    std::string out;
    if (signature.empty()) return out;
    DBusSignatureIter iter;
    dbus_signature_iter_init(&iter, signature.c_str());
    do {
        char* one = dbus_signature_iter_get_signature(&iter);
        out += fmt::format("      <arg type=\"{}\" direction=\"{}\"/>\n", xml_escape(one), direction);
        // The iterator returns a string allocated by libdbus, which has to go back through
        // dbus_free and not through delete or free.
        dbus_free(one);
    } while (dbus_signature_iter_next(&iter));
    return out;
}

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
public:
    // Only stores state. The hooks are installed later by `start`, because they lead to
    // `shared_from_this`, which does not work until a shared_ptr owns this object.
    Core(asio::any_io_executor io, ConnectionHandle connection)
        : strand_(asio::make_strand(std::move(io))),
          watches_(strand_, [this] { after_io(); }),
          connection_(std::move(connection)) {
        const char* name = dbus_bus_get_unique_name(connection_.get());
        unique_name_ = name ? name : "";
    }

    // Normally `shutdown` has run on the strand already. When it has not (the runtime was torn
    // down with the posted shutdown still queued), the hooks go first: closing with them in place
    // would call back into this half-destroyed object (dispatch status, wake-up). Closing also
    // makes libdbus call remove_watch and remove_timeout, which work on the members below, so it
    // must happen here, while they still exist.
    ~Core() { shutdown(); }

    // Installs the libdbus main-loop functions; runs on the strand.
    void start() {
        // With this off, losing the bus leaves the process running; otherwise libdbus would end it
        // with _exit.
        dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
        // From here libdbus reports its sockets through the static hooks, with `this` as plain
        // data and no ownership. `shutdown` must therefore take the hooks away before the object
        // goes.
        dbus_connection_set_watch_functions(connection_.get(), &Core::add_watch, &Core::remove_watch,
                                            &Core::toggle_watch, this, nullptr);
        dbus_connection_set_timeout_functions(connection_.get(), &Core::add_timeout, &Core::remove_timeout,
                                              &Core::toggle_timeout, this, nullptr);
        dbus_connection_set_dispatch_status_function(connection_.get(), &Core::dispatch_status, this, nullptr);
        dbus_connection_set_wakeup_main_function(connection_.get(), &Core::wakeup, this, nullptr);
        dbus_connection_add_filter(connection_.get(), &Core::filter, this, nullptr);
        // Messages may have been read while the connection was being set up, before any status
        // hook was there to report them, so one dispatch round is requested by hand.
        schedule_dispatch();
    }

    // Waits until libdbus has handed everything queued so far to the socket, at most `limit`.
    // Never blocks the strand: the writing is done by the write watch as the socket takes it.
    asio::awaitable<bool> flush(std::chrono::milliseconds limit) {
        using namespace asio::experimental::awaitable_operators;
        // Shared with the strand because either side may finish first: after a time-out the entry
        // stays in `flush_waiters_`, and setting it later is harmless.
        auto flushed = std::make_shared<OneShot<bool>>();
        // Posted work runs in order, so messages sent earlier by the same caller are already in
        // the libdbus queue when this checks it.
        on_strand([flushed](Core& core) {
            if (!core.connection_) {
                flushed->set(false);
            } else if (!dbus_connection_has_messages_to_send(core.connection_.get())) {
                flushed->set(true);
            } else {
                core.flush_waiters_.push_back(flushed);
            }
        });
        asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
        // Whichever finishes first decides. Index 0 means the flush answered, and its value may
        // still be false if the connection closed; index 1 means the limit passed, which also
        // gives false.
        auto outcome = co_await (flushed->wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return outcome.index() == 0 && std::get<0>(outcome);
    }

    // Removes every hook and closes the connection; runs on the strand. Whatever is still queued
    // is dropped: waiting for a bus that does not read would block the strand for good, so the
    // owners flush (with a limit) before they let go.
    void shutdown() {
        // Makes a second call harmless: the destructor runs this again after the posted shutdown
        // has already reset the connection.
        if (!connection_) return;
        trust_match_ = Slot();
        // Coroutines waiting in `flush` are told false at once instead of being left until their
        // limit passes.
        for (auto& waiter : std::exchange(flush_waiters_, {})) waiter->set(false);
        // libdbus holds raw ObjectEntry pointers as user data, so the paths are unregistered
        // before `objects_` frees the entries.
        for (auto& [path, object] : objects_) dbus_connection_unregister_object_path(connection_.get(), path.c_str());
        objects_.clear();
        dbus_connection_remove_filter(connection_.get(), &Core::filter, this);
        // Replacing the hooks makes libdbus call the old remove functions for what it had
        // registered, so `watches_` and `timeouts_` must still be usable here and are cleared only
        // afterwards.
        dbus_connection_set_watch_functions(connection_.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_timeout_functions(connection_.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_dispatch_status_function(connection_.get(), nullptr, nullptr, nullptr);
        dbus_connection_set_wakeup_main_function(connection_.get(), nullptr, nullptr, nullptr);
        watches_.clear();
        // Destroying the timers ends their waits. Each wait holds a shared pointer to Core, so
        // leaving one armed would keep Core alive.
        timeouts_.clear();
        connection_.reset();
    }

    template <class F>
    void on_strand(F f) {
        // The closure is queued even when the caller is already on the strand, so `f` does not run
        // inside a libdbus callback that posts it. The captured `self` keeps Core alive until `f`
        // has run. Do not call this from the destructor, where `shared_from_this` throws; slots go
        // through `weak.lock()` for that reason.
        asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
    }

    // Sends on the strand and suspends the caller until `on_reply` fills the OneShot. Every early
    // return in the closure must set the reply first, or the caller would wait forever.
    asio::awaitable<Result<MessagePtr>> call(MessagePtr message, std::chrono::milliseconds timeout) {
        auto reply = std::make_shared<OneShot<Result<MessagePtr>>>();
        // libdbus takes an int, so longer durations are capped at INT32_MAX, which it treats as no
        // time-out at all.
        int timeout_ms = static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX));
        auto shared_message = std::shared_ptr<DBusMessage>(message.release(), MessageUnref{});
        on_strand([reply, shared_message, timeout_ms](Core& core) {
            if (!core.connection_) {
                reply->set(err("connection closed"));
                return;
            }
            DBusPendingCall* raw = nullptr;
            // On a lost connection libdbus reports success but leaves the pending call null, so
            // both results are tested.
            if (!dbus_connection_send_with_reply(core.connection_.get(), shared_message.get(), &raw, timeout_ms) ||
                raw == nullptr) {
                reply->set(err("not connected to the message bus"));
                return;
            }
            // Only posts a dispatch, so no reply can be dispatched between here and the
            // installation of the notify function below.
            core.after_io();
            PendingCallHandle pending(raw);
            // libdbus carries a single void pointer, so the shared_ptr is itself put on the heap.
            // The free function given with it deletes it when libdbus lets go of the pending
            // call's data.
            auto* slot = new std::shared_ptr<OneShot<Result<MessagePtr>>>(reply);
            dbus_pending_call_set_notify(pending.get(), &Core::on_reply, slot,
                                         [](void* data) { delete static_cast<std::shared_ptr<OneShot<Result<MessagePtr>>>*>(data); });
            // The pending call keeps itself alive until it completes; libdbus holds its own reference.
            if (dbus_pending_call_get_completed(pending.get())) on_reply(pending.get(), slot);
        });
        co_return co_await reply->wait();
    }

    // Nothing reports failure to the caller: on a closed connection the message is simply dropped.
    // Use `emit` to learn whether it was queued.
    void send(MessagePtr message) {
        auto shared_message = std::shared_ptr<DBusMessage>(message.release(), MessageUnref{});
        on_strand([shared_message](Core& core) {
            if (!core.connection_) return;
            dbus_connection_send(core.connection_.get(), shared_message.get(), nullptr);
            core.after_io();
        });
    }

    // Success means the message entered the outgoing queue, not that the bus has received it;
    // `flush` waits for the writing.
    asio::awaitable<Result<void>> emit(MessagePtr message) {
        auto done = std::make_shared<OneShot<Result<void>>>();
        auto shared_message = std::shared_ptr<DBusMessage>(message.release(), MessageUnref{});
        on_strand([done, shared_message](Core& core) {
            // The connected test is needed because dbus_connection_send also returns true on a
            // disconnected connection and discards the message.
            if (!core.connection_ || !dbus_connection_get_is_connected(core.connection_.get())) {
                done->set(err("not connected to the message bus"));
            } else if (!dbus_connection_send(core.connection_.get(), shared_message.get(), nullptr)) {
                done->set(err("out of memory"));
            } else {
                core.after_io();
                done->set(Result<void>{});
            }
        });
        co_return co_await done->wait();
    }

    // The path becomes callable once this returns success, and stays so until the returned Slot is
    // dropped. An error means nothing was registered and no Slot exists.
    asio::awaitable<Result<Slot>> export_object(ObjectSpec spec) {
        auto done = std::make_shared<OneShot<Result<void>>>();
        // Copied before the spec is moved away; the Slot needs it later to unregister.
        auto path = spec.path;
        auto shared_spec = std::make_shared<ObjectSpec>(std::move(spec));
        on_strand([done, shared_spec](Core& core) { done->set(core.register_object(std::move(*shared_spec))); });
        auto exported = co_await done->wait();
        if (!exported) co_return std::unexpected(std::move(exported.error()));
        // Holds only a weak pointer, so a Slot that outlives the connection does not keep Core
        // alive and then has nothing left to do.
        co_return Slot([weak = weak_from_this(), path] {
            if (auto core = weak.lock()) core->on_strand([path](Core& c) { c.unregister_object(path); });
        });
    }

    // After this, method calls other than Introspect are answered only for the current owner of
    // `name`. If nobody owns it, the result is still success and callers are refused until a
    // NameOwnerChanged signal brings an owner.
    asio::awaitable<Result<void>> accept_calls_only_from(std::string name) {
        auto done = std::make_shared<OneShot<Result<void>>>();
        on_strand([done, name](Core& core) {
            // Set before the owner is known. While `trusted_owner_` is empty, `answer` refuses the
            // call, so the gap until the query returns denies access instead of granting it.
            core.trusted_name_ = name;
            core.trust_match_ = core.add_match(fmt::format(
                "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
                name));
            done->set(Result<void>{});
        });
        co_await done->wait();

        // Asked only after the match rule has been queued on the same connection. A change after
        // the bus answers is then signalled, while the opposite order could miss one in between.
        auto query = method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
        Writer(query.get()).string(name);
        auto reply = co_await call(std::move(query), std::chrono::seconds(25));
        // Stays empty when the query fails, as it does for a name without an owner.
        std::string owner;
        if (reply) {
            if (auto text = Reader(reply->get()).text()) owner = *text;
        }
        auto stored = std::make_shared<OneShot<bool>>();
        on_strand([stored, owner](Core& core) {
            // A NameOwnerChanged seen meanwhile is newer than this answer.
            if (!core.owner_seen_) core.trusted_owner_ = owner;
            stored->set(true);
        });
        co_await stored->wait();
        co_return Result<void>{};
    }

    const std::string& unique_name() const { return unique_name_; }
    // Counts owners announced by signal. An owner that was already there and was found by the
    // query is not included. Relaxed order is enough for a lone counter.
    std::uint64_t trusted_name_arrivals() const { return trusted_arrivals_.load(std::memory_order_relaxed); }

private:
    // `generation` goes up on each arming, so a timer handler can tell whether it still belongs to
    // the current one.
    struct TimeoutEntry {
        DBusTimeout* timeout;
        asio::steady_timer timer;
        std::uint64_t generation = 0;
    };

    // Passed to libdbus as raw user data. The unique_ptr in `objects_` keeps its address fixed,
    // and `shutdown` unregisters it before Core is gone.
    struct ObjectEntry {
        Core* core;
        ObjectSpec spec;
    };

    // ---- watches (see WatchSet)

    static dbus_bool_t add_watch(DBusWatch* watch, void* data) { return static_cast<Core*>(data)->watches_.add(watch); }
    static void remove_watch(DBusWatch* watch, void* data) { static_cast<Core*>(data)->watches_.remove(watch); }
    static void toggle_watch(DBusWatch* watch, void* data) { static_cast<Core*>(data)->watches_.toggle(watch); }

    // After anything that may have written to or read from the socket: dispatch what came in,
    // and release the flushes that were waiting for the outgoing queue to empty.
    void after_io() {
        schedule_dispatch();
        if (flush_waiters_.empty()) return;
        // The socket has not taken everything yet, so the waiters stay and are looked at again on
        // the next call.
        if (connection_ && dbus_connection_has_messages_to_send(connection_.get())) return;
        // The list is emptied before the waiters are woken, so none can be set twice from it.
        for (auto& waiter : std::exchange(flush_waiters_, {})) waiter->set(true);
    }

    // A match rule on the bus for as long as the slot lives. Added without waiting for the bus
    // (no error argument); runs on the strand.
    Slot add_match(std::string rule) {
        // An empty Slot stands for a rule that was not added, so dropping it asks nothing of the
        // bus.
        if (!connection_) return Slot();
        dbus_bus_add_match(connection_.get(), rule.c_str(), nullptr);
        return Slot([weak = weak_from_this(), rule = std::move(rule)] {
            auto core = weak.lock();
            if (!core) return;
            core->on_strand([rule](Core& c) {
                if (c.connection_) dbus_bus_remove_match(c.connection_.get(), rule.c_str(), nullptr);
            });
        });
    }

    // ---- time-outs (reply deadlines among them)

    static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
        auto* core = static_cast<Core*>(data);
        auto entry = std::make_unique<TimeoutEntry>(TimeoutEntry{timeout, asio::steady_timer(core->strand_)});
        auto* raw = entry.get();
        core->timeouts_[timeout] = std::move(entry);
        core->arm(raw);
        return TRUE;
    }

    // May be called from inside dbus_timeout_handle. Erasing the entry destroys its timer, and the
    // outstanding wait then finishes with an error and does nothing.
    static void remove_timeout(DBusTimeout* timeout, void* data) { static_cast<Core*>(data)->timeouts_.erase(timeout); }

    static void toggle_timeout(DBusTimeout* timeout, void* data) {
        auto* core = static_cast<Core*>(data);
        auto it = core->timeouts_.find(timeout);
        if (it != core->timeouts_.end()) core->arm(it->second.get());
    }

    // Serves for starting, restarting and stopping. A disabled time-out ends here with its old
    // wait cancelled and no new one begun.
    void arm(TimeoutEntry* entry) {
        // Cancelling does not recall a handler that is already queued without an error. If wait 1
        // has expired and a toggle raises the number to 2, the old handler finds 2 instead of 1
        // and returns.
        auto generation = ++entry->generation;
        entry->timer.cancel();
        if (!dbus_timeout_get_enabled(entry->timeout)) return;
        entry->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(entry->timeout)));
        DBusTimeout* timeout = entry->timeout;
        entry->timer.async_wait([self = shared_from_this(), timeout, generation](boost::system::error_code ec) {
            if (ec) return;
            auto it = self->timeouts_.find(timeout);
            if (it == self->timeouts_.end() || it->second->generation != generation) return;
            // Can add, toggle or remove time-outs, including this one, so the iterator found above
            // must not be used after it.
            dbus_timeout_handle(timeout);
            self->after_io();
            // libdbus time-outs repeat until removed or disabled, hence the new arming. It is
            // skipped if the entry is gone or a toggle has already armed it under a newer number.
            auto again = self->timeouts_.find(timeout);
            if (again != self->timeouts_.end() && again->second->generation == generation) self->arm(again->second.get());
        });
    }

    // ---- dispatch, deferred: dbus_connection_dispatch may re-enter these hooks.

    static void dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
        // Called from within libdbus, where dispatching is not allowed, so it only queues a round.
        if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Core*>(data)->schedule_dispatch();
    }

    static void wakeup(void* data) { static_cast<Core*>(data)->schedule_dispatch(); }

    void schedule_dispatch() {
        // Many requests collapse into one queued round, as any number of hooks may ask for it
        // during a single piece of work.
        if (dispatch_scheduled_) return;
        dispatch_scheduled_ = true;
        asio::post(strand_, [self = shared_from_this()] {
            // Cleared before dispatching, so data reported during the batch can queue another
            // round instead of being forgotten.
            self->dispatch_scheduled_ = false;
            if (!self->connection_) return;
            // A bounded batch, then yield to other work on the strand.
            for (int i = 0; i < 64; ++i) {
                // Each call handles at most one message. With 150 waiting, two rounds take 64 each
                // and a third takes the last 22, and other strand work gets its turn between them.
                if (dbus_connection_dispatch(self->connection_.get()) != DBUS_DISPATCH_DATA_REMAINS) return;
                if (!self->connection_) return;
            }
            self->schedule_dispatch();
        });
    }

    // Turns the outcome of a call into a Result. A missed reply deadline arrives here too, as an
    // error message made by libdbus.
    static void on_reply(DBusPendingCall* pending, void* data) {
        auto& reply = *static_cast<std::shared_ptr<OneShot<Result<MessagePtr>>>*>(data);
        // `call` may invoke this directly for a call that has already completed, so an answer
        // given earlier is kept.
        if (reply->value) return;
        MessagePtr message(dbus_pending_call_steal_reply(pending));
        if (!message) {
            reply->set(err("no reply"));
        } else if (auto failure = reply_error(message.get())) {
            reply->set(std::unexpected(*failure));
        } else {
            reply->set(std::move(message));
        }
    }

    // Watches owner changes of the trusted name. It returns "not yet handled" on every path, so
    // other handlers still see the message.
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        auto* core = static_cast<Core*>(data);
        if (!core->trusted_name_.empty() &&
            dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
            // Any peer may send this signal to our unique name, and a signal addressed to us is
            // delivered whatever our match rules say. Only the bus itself knows who owns a name.
            if (!dbus_message_has_sender(message, DBUS_SERVICE_DBUS) || !dbus_message_has_path(message, DBUS_PATH_DBUS)) {
                const char* sender = dbus_message_get_sender(message);
                const char* path = dbus_message_get_path(message);
                logger.debug("ignoring NameOwnerChanged not sent by the bus",
                             {{"sender", sender ? sender : ""}, {"path", path ? path : ""}});
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            }
            // These pointers lead into the message and are not freed here; the assignment to
            // `trusted_owner_` copies the text.
            const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                      DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
                core->trusted_name_ == name) {
                // An empty new owner means the name was released, which makes `answer` refuse
                // callers until another owner appears.
                core->trusted_owner_ = new_owner;
                // Set for a release as well, so a late GetNameOwner answer cannot bring back an
                // owner that has already left.
                core->owner_seen_ = true;
                if (new_owner != nullptr && *new_owner != '\0') {
                    core->trusted_arrivals_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // ---- exported objects

    Result<void> register_object(ObjectSpec spec) {
        if (!connection_) return err("connection closed");
        // Checked first because libdbus expects a well-formed path. `introspect` also relies on it
        // when it writes child names without escaping.
        if (!is_valid_object_path(spec.path)) return err("invalid object path: " + spec.path);
        auto entry = std::make_unique<ObjectEntry>(ObjectEntry{this, std::move(spec)});
        // The first field, the unregister callback, is null because `objects_` owns the entry and
        // libdbus has nothing to free.
        static const DBusObjectPathVTable vtable = {nullptr, &Core::on_message, nullptr, nullptr, nullptr, nullptr};
        ErrorGuard error;
        // Fails if the path is already taken. The new entry is then freed on return, and the
        // object registered earlier stays as it was.
        if (!dbus_connection_try_register_object_path(connection_.get(), entry->spec.path.c_str(), &vtable,
                                                      entry.get(), error.get())) {
            return err(fmt::format("export {}", entry->spec.path),
                       Error(error.is_set() ? error.message() : "out of memory"));
        }
        auto path = entry->spec.path;
        objects_[path] = std::move(entry);
        return {};
    }

    // Does nothing for an unknown path or after shutdown. `path` must not refer to the key inside
    // `objects_`, because the erase frees that key before the next line reads it.
    void unregister_object(const std::string& path) {
        if (connection_ && objects_.erase(path) > 0) {
            dbus_connection_unregister_object_path(connection_.get(), path.c_str());
        }
    }

    static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
        auto* entry = static_cast<ObjectEntry*>(data);
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // The entry stays valid throughout the handler, since unregistering is posted to the
        // strand and cannot run in the middle of a dispatch.
        MessagePtr reply = entry->core->answer(entry->spec, message);
        // A null reply sends nothing, yet the call still counts as handled, so libdbus adds no
        // error reply of its own.
        if (reply && !dbus_message_get_no_reply(message)) {
            dbus_connection_send(entry->core->connection_.get(), reply.get(), nullptr);
            entry->core->after_io();
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // Order matters here: Introspect is open to any caller, then comes the trust check, and
    // everything below it is reserved for the trusted owner when a name is set.
    MessagePtr answer(const ObjectSpec& spec, DBusMessage* call) {
        std::string interface = dbus_message_get_interface(call) ? dbus_message_get_interface(call) : "";
        std::string member = dbus_message_get_member(call) ? dbus_message_get_member(call) : "";
        if (interface == introspectable_interface && member == "Introspect") return introspect(spec, call);

        if (!trusted_name_.empty()) {
            const char* sender = dbus_message_get_sender(call);
            // The sender is a unique name such as ":1.42", filled in by the bus, so it is compared
            // with the stored owner and not with the well-known name.
            if (trusted_owner_.empty() || sender == nullptr || trusted_owner_ != sender) {
                return error_reply(call, DBUS_ERROR_ACCESS_DENIED,
                                   fmt::format("only {} may call this object", trusted_name_));
            }
        }

        if (interface == properties_interface) return answer_properties(spec, call, member);
        if (interface == object_manager_interface && member == "GetManagedObjects" && spec.object_manager) {
            return managed_objects(spec, call);
        }
        for (const auto& iface : spec.interfaces) {
            // The interface is optional in a D-Bus method call. Without one, the first listed
            // interface that has the member answers.
            if (!interface.empty() && iface.name != interface) continue;
            for (const auto& method : iface.methods) {
                if (method.name != member) continue;
                // Requires an exact match, so handlers can read the arguments without checking
                // their types again. The first method with the right name decides; a second one
                // with another signature in the same interface is not tried.
                if (!dbus_message_has_signature(call, method.in_signature.c_str())) {
                    return error_reply(call, DBUS_ERROR_INVALID_ARGS,
                                       fmt::format("expected signature '{}'", method.in_signature));
                }
                // Runs on the strand, so a slow handler holds up all traffic on this connection.
                return method.handler(call);
            }
        }
        return error_reply(call, DBUS_ERROR_UNKNOWN_METHOD, fmt::format("no method {}.{}", interface, member));
    }

    MessagePtr answer_properties(const ObjectSpec& spec, DBusMessage* call, const std::string& member) {
        const char* iface_name = nullptr;
        const char* prop_name = nullptr;
        auto find_interface = [&](const char* name) -> const Interface* {
            for (const auto& iface : spec.interfaces) {
                if (iface.name == name) return &iface;
            }
            return nullptr;
        };
        if (member == "GetAll" && dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &iface_name, DBUS_TYPE_INVALID)) {
            auto reply = method_return(call);
            Writer w(reply.get());
            if (const auto* iface = find_interface(iface_name)) {
                append_properties(w, *iface);
            } else {
                // An unknown interface gives an empty dictionary from GetAll, whereas Get and Set
                // report an unknown property.
                w.array("{sv}", [](Writer&) {});
            }
            return reply;
        }
        // dbus_message_get_args ignores arguments beyond those requested, so Set matches here
        // although it carries a third one, the new value.
        if ((member == "Get" || member == "Set") &&
            dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &iface_name, DBUS_TYPE_STRING, &prop_name,
                                  DBUS_TYPE_INVALID)) {
            const auto* iface = find_interface(iface_name);
            if (iface != nullptr) {
                for (const auto& p : iface->properties) {
                    if (p.name != prop_name) continue;
                    // Answered only for a property that exists, so setting an unknown name gives
                    // "no property" and not "read-only".
                    if (member == "Set") return error_reply(call, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only property");
                    auto reply = method_return(call);
                    Writer w(reply.get());
                    append_property_value(w, p);
                    return reply;
                }
            }
            return error_reply(call, DBUS_ERROR_UNKNOWN_PROPERTY, fmt::format("no property {}.{}", iface_name, prop_name));
        }
        // Reached for other member names, and for known ones whose arguments are not the expected
        // strings.
        return error_reply(call, DBUS_ERROR_INVALID_ARGS, "bad arguments");
    }

    MessagePtr managed_objects(const ObjectSpec& root, DBusMessage* call) {
        auto reply = method_return(call);
        Writer w(reply.get());
        // The trailing slash keeps siblings out: "/org/x/" matches "/org/x/y" but not "/org/xy".
        // The root path already ends in one, and a second would match nothing.
        std::string prefix = root.path == "/" ? "/" : root.path + "/";
        // Nested as path, then interface, then property name and value. Only interfaces from the
        // spec appear, not the standard ones handled in `answer`.
        w.array("{oa{sa{sv}}}", [&](Writer& objects) {
            for (const auto& [path, entry] : objects_) {
                if (!path.starts_with(prefix)) continue;
                objects.dict_entry([&](Writer& object) {
                    object.object_path(path);
                    object.array("{sa{sv}}", [&](Writer& interfaces) {
                        for (const auto& iface : entry->spec.interfaces) {
                            interfaces.dict_entry([&](Writer& e) {
                                e.string(iface.name);
                                append_properties(e, iface);
                            });
                        }
                    });
                });
            }
        });
        return reply;
    }

    // Builds the XML afresh for each call, so the child list follows the objects exported at that
    // moment.
    MessagePtr introspect(const ObjectSpec& spec, DBusMessage* call) {
        std::string xml = DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE "<node>\n";
        xml += "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
               "    <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n  </interface>\n";
        // Set is left out of the description, in line with `answer_properties`, which refuses it,
        // and with the "read" access given to each property below.
        xml += "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
               "    <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"v\" direction=\"out\"/></method>\n"
               "    <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>\n"
               "  </interface>\n";
        if (spec.object_manager) {
            xml += "  <interface name=\"org.freedesktop.DBus.ObjectManager\">\n"
                   "    <method name=\"GetManagedObjects\"><arg type=\"a{oa{sa{sv}}}\" direction=\"out\"/></method>\n"
                   "  </interface>\n";
        }
        for (const auto& iface : spec.interfaces) {
            xml += fmt::format("  <interface name=\"{}\">\n", xml_escape(iface.name));
            for (const auto& m : iface.methods) {
                xml += fmt::format("    <method name=\"{}\">\n", xml_escape(m.name));
                xml += signature_args(m.in_signature, "in");
                xml += signature_args(m.out_signature, "out");
                xml += "    </method>\n";
            }
            for (const auto& p : iface.properties) {
                xml += fmt::format("    <property name=\"{}\" type=\"{}\" access=\"read\"/>\n", xml_escape(p.name),
                                   xml_escape(p.signature));
            }
            xml += "  </interface>\n";
        }
        std::string prefix = spec.path == "/" ? "/" : spec.path + "/";
        for (const auto& [path, entry] : objects_) {
            if (!path.starts_with(prefix)) continue;
            auto rest = path.substr(prefix.size());
            // Lists direct children only. Under "/org/x", the path "/org/x/a" leaves "a" and is
            // listed, while "/org/x/a/b" leaves "a/b" and is skipped.
            if (rest.find('/') == std::string::npos) xml += fmt::format("  <node name=\"{}\"/>\n", rest);
        }
        xml += "</node>\n";
        auto reply = method_return(call);
        Writer(reply.get()).string(xml);
        return reply;
    }

    // Declared ahead of `watches_`, which is constructed from it. Once the object is running, the
    // members below are touched only on this strand, except `unique_name_`, which no longer
    // changes, and the atomic counter.
    asio::strand<asio::any_io_executor> strand_;
    WatchSet<> watches_;
    ConnectionHandle connection_;
    std::string unique_name_;
    std::map<DBusTimeout*, std::unique_ptr<TimeoutEntry>> timeouts_;
    std::vector<std::shared_ptr<OneShot<bool>>> flush_waiters_;
    std::map<std::string, std::unique_ptr<ObjectEntry>> objects_;
    bool dispatch_scheduled_ = false;
    // Empty means that no restriction applies and any caller is answered.
    std::string trusted_name_;
    std::string trusted_owner_;
    bool owner_seen_ = false;
    std::atomic<std::uint64_t> trusted_arrivals_{0};
    Slot trust_match_;
};

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open_system(asio::any_io_executor io,
                                                                             asio::any_io_executor blocking_pool) {
    // libdbus is told to lock its own state; all of our calls into it still run on one strand.
    static const bool threads_ready = dbus_threads_init_default();
    // The static is initialised once for the whole process, so a failure is remembered and every
    // later open fails too.
    if (!threads_ready) co_return err("libdbus threads could not be initialised");

    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A variable that is set but empty counts as not set, and the usual socket path is used.
    std::string address = configured && *configured ? configured : "unix:path=/var/run/dbus/system_bus_socket";
    // Connecting and the Hello exchange block; they run on the blocking pool.
    // Arguments of coroutine calls inside co_await are kept in named variables throughout: gcc 12
    // destroys some temporaries there twice.
    auto connect = [address]() -> Result<ConnectionHandle> {
            ErrorGuard error;
            // A private connection is not shared with other libdbus users in the process, so
            // `shutdown` may close it without disturbing them.
            ConnectionHandle connection(dbus_connection_open_private(address.c_str(), error.get()));
            if (!connection) return err(error.is_set() ? error.message() : "cannot connect");
            dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
            if (!dbus_bus_register(connection.get(), error.get())) {
                return err(error.is_set() ? error.message() : "cannot register with the bus");
            }
            return connection;
        };
    auto opened = co_await runtime::run_blocking(blocking_pool, std::move(connect), open_limit);
    // There are two layers of failure: the outer one belongs to run_blocking itself, the inner one
    // to the connect function. Both get the same heading.
    if (!opened) co_return err("connect to the system bus", Error(opened.error().what));
    if (!*opened) co_return err("connect to the system bus", std::move(opened->error()));

    auto core = std::make_shared<Core>(std::move(io), std::move(**opened));
    // Posted once the shared_ptr exists, as `start` needs it. Work the caller posts later runs
    // after it, so the Connection may be used at once.
    core->on_strand([](Core& c) { c.start(); });
    co_return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

// Posted instead of called directly, because Core may be busy on the strand in another thread. It
// is also what breaks the hold that pending timer waits have on Core.
Connection::~Connection() {
    core_->on_strand([](Core& core) { core.shutdown(); });
}

// Hands back Core's coroutine, which has not started yet and does not own Core, so the Connection
// must be kept alive while the result is awaited.
asio::awaitable<Result<MessagePtr>> Connection::call(MessagePtr message, std::chrono::milliseconds timeout) {
    return core_->call(std::move(message), timeout);
}

void Connection::send(MessagePtr message) { core_->send(std::move(message)); }

asio::awaitable<Result<void>> Connection::emit(MessagePtr message) { return core_->emit(std::move(message)); }

asio::awaitable<Result<Slot>> Connection::export_object(ObjectSpec spec) { return core_->export_object(std::move(spec)); }

asio::awaitable<bool> Connection::flush(std::chrono::milliseconds limit) { return core_->flush(limit); }

asio::awaitable<Result<void>> Connection::accept_calls_only_from(std::string well_known_name) {
    return core_->accept_calls_only_from(std::move(well_known_name));
}

// The reference points into Core and should not be kept beyond the life of the Connection.
const std::string& Connection::unique_name() const { return core_->unique_name(); }

std::uint64_t Connection::trusted_name_arrivals() const { return core_->trusted_name_arrivals(); }

}  // namespace tarvane_embed::dbus
