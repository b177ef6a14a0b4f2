#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dbus/handles.hpp"
#include "dbus/message.hpp"
#include "dbus/slot.hpp"
#include "runtime/error.hpp"

namespace tarvane_embed::dbus {

namespace asio = boost::asio;

// An exported object, described as data: its interfaces with their properties and methods.
// Handlers run on the connection's strand and must not wait.
struct Property {
    std::string name;
    std::string signature;
    std::function<void(Writer&)> write;  // writes the value (inside the variant)
};

struct Method {
    std::string name;
    std::string in_signature;
    std::string out_signature;
    std::function<MessagePtr(DBusMessage* call)> handler;  // returns the reply (or an error reply)
};

struct Interface {
    std::string name;
    std::vector<Property> properties;
    std::vector<Method> methods;
};

struct ObjectSpec {
    std::string path;
    std::vector<Interface> interfaces;
    // Serve org.freedesktop.DBus.ObjectManager here, listing the exported objects below this path.
    bool object_manager = false;
};

class Core;

// A private connection to a message bus, driven by the Asio runtime: libdbus's watches and
// time-outs are Asio descriptors and timers, and everything that touches libdbus runs on one
// strand. Dropping the last reference closes the connection (on that strand) without writing out
// what is still queued: flush first.
class Connection {
public:
    // Connects to the system bus: $DBUS_SYSTEM_BUS_ADDRESS, or the standard socket.
    static asio::awaitable<Result<std::shared_ptr<Connection>>> open_system(asio::any_io_executor io,
                                                                            asio::any_io_executor blocking_pool);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a method call and waits for its reply, at most `timeout`. An error reply, a time-out and a
    // lost connection all come back as errors.
    asio::awaitable<Result<MessagePtr>> call(MessagePtr message, std::chrono::milliseconds timeout);
    // Sends without waiting (signals, calls whose reply nobody wants).
    void send(MessagePtr message);
    // Queues a message (a signal) and reports whether the connection could take it.
    asio::awaitable<Result<void>> emit(MessagePtr message);

    // Serves `spec` from now on (calls queued after this are sent after the object is served),
    // until the returned slot is dropped.
    asio::awaitable<Result<Slot>> export_object(ObjectSpec spec);

    // Waits until everything queued so far has been written to the bus, at most `limit`; false
    // when the limit ran out first (a bus that does not read) or the connection is closed.
    asio::awaitable<bool> flush(std::chrono::milliseconds limit);

    // From now on, method calls to exported objects (other than Introspect) are answered only when
    // they come from the current owner of `well_known_name`; others get AccessDenied. The owner is
    // learnt from the bus daemon alone (GetNameOwner, and NameOwnerChanged signals that the bus
    // itself sent); the same signal from any other peer is ignored.
    asio::awaitable<Result<void>> accept_calls_only_from(std::string well_known_name);
    // How many times that name has gained a new owner since then: a peer that restarted is a new
    // owner, and knows nothing of what was registered with the old one.
    std::uint64_t trusted_name_arrivals() const;

    const std::string& unique_name() const;

private:
    explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace tarvane_embed::dbus
