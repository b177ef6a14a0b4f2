/*
 * Serves the latest encoded sample over GATT, both to clients that read it and to those that
 * subscribe. A published value goes into a watch cell; ReadValue answers from that cell, and each
 * StartNotify spawns a session that sends the cell's changes as D-Bus signals. A second watch,
 * holding a counter, carries StopNotify to the sessions. The cell's sender passes to the server
 * object only once BlueZ has accepted the application.
 */
#include "sink/ble/gatt.hpp"

#include <atomic>
#include <bit>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace tarvane_embed::sink::ble {
namespace {

const log::Logger logger{"tarvane_embed::sink::ble::gatt"};

constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";

// Shared by the whole process, so each registration attempt gets a root path of its own (app0,
// app1 and so on) and cannot collide with objects of an earlier one that are still exported.
std::atomic<std::uint64_t> next_application{0};

using Cell = runtime::Watch<std::vector<std::uint8_t>>;

// StopNotify ends the running sessions: each session waits for this counter to move.
using StopSignal = runtime::Watch<std::uint64_t>;

// Builds the signal that BlueZ turns into a notification for the subscribed client.
dbus::MessagePtr value_changed(const std::string& path, const std::vector<std::uint8_t>& value) {
    auto message = dbus::signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    dbus::Writer w(message.get());
    w.string(characteristic_interface);
    w.array("{sv}", [&](dbus::Writer& dict) {
        dict.dict_entry([&](dbus::Writer& e) {
            e.string("Value");
            e.variant("ay", [&](dbus::Writer& v) { v.bytes(value); });
        });
    });
    // The list of invalidated properties is empty but must still be written, since the signal's
    // signature is sa{sv}as.
    w.array("s", [](dbus::Writer&) {});
    return message;
}

// Everything is taken by value because the session outlives the StartNotify call that spawned it.
// Its shared pointer also keeps the connection alive until the session ends.
asio::awaitable<void> notification_session(std::shared_ptr<dbus::Connection> connection, std::string path,
                                           Cell::Receiver cell, StopSignal::Receiver stop) {
    using namespace asio::experimental::awaitable_operators;
    logger.info("gatt: client subscribed to telemetry notifications");
    auto send = [&](const std::vector<std::uint8_t>& value) -> asio::awaitable<Result<void>> {
        auto message = value_changed(path, value);
        co_return co_await connection->emit(std::move(message));
    };
    // A new subscriber gets the current value at once instead of waiting for the next sample. The
    // cell starts out empty, so before the first publish there is nothing to send.
    auto value = cell.take_current();
    if (!value.empty()) {
        if (auto sent = co_await send(value); !sent) {
            logger.info("gatt: notify failed, stopping subscription", {{"error", sent.error().full_text()}});
            co_return;
        }
    }
    for (;;) {
        // Index 0 means the cell woke the session, index 1 the stop counter. The wait that loses
        // the race is cancelled and made anew on the next pass.
        auto woke = co_await (cell.changed() || stop.changed());
        if (woke.index() == 1) {
            logger.info("gatt: client unsubscribed from telemetry notifications");
            co_return;
        }
        if (!std::get<0>(woke)) co_return;  // the server is gone: end quietly
        // Takes whatever is newest by now: if several samples are published while one signal is
        // being sent, the client gets only the last of them.
        value = cell.take_current();
        if (value.empty()) continue;
        if (auto sent = co_await send(value); !sent) {
            logger.info("gatt: notify failed, stopping subscription", {{"error", sent.error().full_text()}});
            co_return;
        }
    }
}

}  // namespace

std::vector<std::uint8_t> encode_telemetry(const Sample& sample) {
    // The count field is one byte, so readings after the 255th are left out. The header takes 5
    // bytes and each entry 6: two readings make 17 bytes.
    std::size_t n = std::min<std::size_t>(sample.readings.size(), 255);
    std::vector<std::uint8_t> out;
    out.reserve(5 + 6 * n);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sample.seq >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        const auto& reading = sample.readings[k];
        out.push_back(reading.sensor_idx);
        out.push_back(reading.status.wire_code());
        // A reading that is not ok keeps its entry, so only the status code tells a real zero from
        // a missing value.
        float value = reading.status.code() == ReadingStatusCode::ok && reading.value
                          ? static_cast<float>(*reading.value)
                          : 0.0f;
        // The same low-byte-first order as the sequence number: 21.5 is 0x41AC0000 and is written
        // as 00 00 AC 41.
        auto bits = std::bit_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

asio::awaitable<Result<std::unique_ptr<GattServer>>> GattServer::register_application(
    Adapter adapter, asio::any_io_executor io, std::chrono::milliseconds call_timeout) {
    auto [sender, reader] = Cell::create({});
    std::string root = "/org/tarvane/gatt/app" + std::to_string(next_application++);
    std::string service_path = root + "/service0";
    std::string characteristic_path = service_path + "/char0";
    auto connection = adapter.connection;
    auto [stop_sender, stop_reader] = StopSignal::create(0);
    auto stop = std::make_shared<StopSignal::Sender>(std::move(stop_sender));
    std::uint64_t stops = 0;

    std::vector<dbus::ObjectSpec> objects;
    // The root carries no interfaces of its own; it is the path given to BlueZ, and the service
    // and characteristic lie beneath it.
    objects.push_back(dbus::ObjectSpec{root, {}, true});
    objects.push_back(dbus::ObjectSpec{service_path,
                                       {{"org.bluez.GattService1",
                                         {{"UUID", "s", [](dbus::Writer& w) { w.string(telemetry_service_uuid); }},
                                          {"Primary", "b", [](dbus::Writer& w) { w.boolean(true); }}},
                                         {}}}});
    // Reads share this receiver, while each session works on its own copy of `reader`. A read
    // before the first publish returns an empty array.
    auto read_cell = std::make_shared<Cell::Receiver>(reader);
    objects.push_back(dbus::ObjectSpec{
        characteristic_path,
        {{characteristic_interface,
          {{"UUID", "s", [](dbus::Writer& w) { w.string(telemetry_characteristic_uuid); }},
           {"Service", "o", [service_path](dbus::Writer& w) { w.object_path(service_path); }},
           {"Flags", "as", [](dbus::Writer& w) {
                w.array("s", [](dbus::Writer& a) { a.string("read").string("notify"); });
            }}},
          {{"ReadValue", "a{sv}", "ay",
            [read_cell](DBusMessage* call) {
                // Every read returns the whole value from its first byte, whatever the offset.
                auto reply = dbus::method_return(call);
                dbus::Writer(reply.get()).bytes(read_cell->current());
                return reply;
            }},
           {"StartNotify", "", "",
            [weak = std::weak_ptr<dbus::Connection>(connection), characteristic_path, reader, stop_reader,
             io](DBusMessage* call) {
                // The handler holds the connection weakly so that an exported object does not keep
                // alive the connection that serves it.
                auto connection = weak.lock();
                if (!connection) return dbus::error_reply(call, "org.bluez.Error.Failed", "shutting down");
                // The captured receiver never advances past the initial count of 0. After one
                // StopNotify the counter is 1, and a session started from a plain copy would see
                // that old stop as new and end at once; taking the current count first makes it
                // wait for the next one.
                auto session_stop = stop_reader;
                session_stop.take_current();
                runtime::spawn(io, notification_session(connection, characteristic_path, reader, session_stop));
                return dbus::method_return(call);
            }},
           {"StopNotify", "", "",
            [stop, stops](DBusMessage* call) mutable {
                // The counter is common to all sessions, so one StopNotify ends every session
                // running at that time. Only the change matters, not the number.
                stop->set(++stops);
                return dbus::method_return(call);
            }}}}}});

    auto registering = register_with_bluez(adapter, gatt_manager, root, std::move(objects), call_timeout);
    auto registered = co_await std::move(registering);
    // On failure the cell's sender is destroyed with this coroutine, and no server object is ever
    // made.
    if (!registered) co_return err("register GATT application", std::move(registered.error()));
    logger.info("gatt application registered",
                {{"service", telemetry_service_uuid}, {"characteristic", telemetry_characteristic_uuid}});
    co_return std::unique_ptr<GattServer>(new GattServer(std::move(sender), std::move(*registered)));
}

// Replaces the previous value whether or not anyone has read it, and wakes the waiting sessions,
// which do the sending in their own tasks.
void GattServer::publish(std::vector<std::uint8_t> value) { cell_.set(std::move(value)); }

}  // namespace tarvane_embed::sink::ble
