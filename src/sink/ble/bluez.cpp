/*
 * Exports a set of D-Bus objects, asks BlueZ to register the one at the root path, and ties the
 * accepted registration to an object's lifetime. The slots collect in a local vector and move into
 * the registration only after BlueZ accepts, so an early return drops them and sends no Unregister
 * call.
 */
#include "sink/ble/bluez.hpp"

namespace tarvane_embed::sink::ble {

// The two member names are kept as bare pointers, so they must outlive the registration; the
// constants in bluez.hpp are string literals and do.
BluezRegistration::BluezRegistration(Adapter adapter, const char* manager, const char* unregister, std::string path,
                                     std::vector<dbus::Slot> exports)
    : adapter_(std::move(adapter)),
      manager_(manager),
      unregister_(unregister),
      path_(std::move(path)),
      exports_(std::move(exports)) {}

BluezRegistration::~BluezRegistration() {
    // Moving leaves the source's shared pointer null, so handing a registration from owner to
    // owner does not withdraw it.
    if (!adapter_.connection) return;
    // Queued now, before the objects go (their slots are dropped after this body), and never
    // awaited: nothing here waits for BlueZ.
    auto call = dbus::method_call("org.bluez", adapter_.path, manager_, unregister_);
    dbus::Writer(call.get()).object_path(path_);
    dbus_message_set_no_reply(call.get(), TRUE);
    adapter_.connection->send(std::move(call));
}

asio::awaitable<Result<BluezRegistration>> register_with_bluez(const Adapter& adapter, BluezManager manager,
                                                               std::string path,
                                                               std::vector<dbus::ObjectSpec> objects,
                                                               std::chrono::milliseconds timeout) {
    std::vector<dbus::Slot> exports;
    for (auto& object : objects) {
        auto exporting = adapter.connection->export_object(std::move(object));
        auto exported = co_await std::move(exporting);
        if (!exported) co_return std::unexpected(std::move(exported.error()));
        exports.push_back(std::move(*exported));
    }
    // Called only after every export has succeeded, because BlueZ reads the objects back while it
    // handles the registration.
    auto call = dbus::method_call("org.bluez", adapter.path, manager.interface, manager.register_member);
    dbus::Writer(call.get()).object_path(path).array("{sv}", [](dbus::Writer&) {});
    auto calling = adapter.connection->call(std::move(call), timeout);
    auto registered = co_await std::move(calling);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    co_return BluezRegistration(adapter, manager.interface, manager.unregister_member, std::move(path),
                                std::move(exports));
}

}  // namespace tarvane_embed::sink::ble
