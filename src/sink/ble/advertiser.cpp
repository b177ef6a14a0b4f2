/*
 * Broadcasts samples over Bluetooth LE through BlueZ on the system bus. create() opens the
 * connection, restricts who may call in, picks and powers an adapter and registers the GATT
 * application before it hands out the sink. publish() passes the encoded sample to the GATT
 * server, then registers a fresh advertisement carrying the sample's sum, which replaces the one
 * held in advert_. shutdown() drops both registrations and flushes the connection, after which
 * publish() returns an error. The mutex covers just the exchange of the advert_ handle and is not
 * held across a co_await.
 */
#include "sink/ble/advertiser.hpp"

#include <algorithm>
#include <atomic>


#include "runtime/log.hpp"

namespace tarvane_embed::sink::ble {
namespace {

const log::Logger logger{"tarvane_embed::sink::ble::advertiser"};

// Shared by the whole process, and atomic so that concurrent calls get different numbers.
std::atomic<std::uint64_t> next_advert{0};

constexpr std::string_view adapter_prefix = "/org/bluez/";

// Adapter names from a GetManagedObjects answer: objects one level below /org/bluez/ that carry
// org.bluez.Adapter1.
std::vector<std::string> listed_adapters(DBusMessage* reply) {
    std::vector<std::string> names;
    // The answer is a dictionary from object path to interfaces, and each of those is a dictionary
    // from interface name to properties. The readers below step into one level after another.
    dbus::Reader objects = dbus::Reader(reply).recurse();
    for (; !objects.at_end(); objects.next()) {
        dbus::Reader entry = objects.recurse();
        auto path = entry.text();
        if (!path || !path->starts_with(adapter_prefix)) continue;
        std::string name = path->substr(adapter_prefix.size());
        // "/org/bluez/hci0" leaves "hci0" and is kept. A device below it, such as
        // "/org/bluez/hci0/dev_1", still contains a slash and is skipped.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        // Moves from the entry's key, the path, to its value, the interfaces.
        entry.next();
        for (dbus::Reader interfaces = entry.recurse(); !interfaces.at_end(); interfaces.next()) {
            if (interfaces.recurse().text() == "org.bluez.Adapter1") {
                names.push_back(name);
                // One match is enough; stopping here adds the name once.
                break;
            }
        }
    }
    return names;
}

asio::awaitable<Result<std::string>> choose_adapter(dbus::Connection& connection,
                                                    const std::optional<std::string>& configured,
                                                    std::chrono::milliseconds call_timeout) {
    // A configured name is checked for form alone, without asking BlueZ. If no such adapter
    // exists, that shows when create() tries to power it on. The slash test is needed because
    // "hci0/x" would still make a valid object path, but one below an adapter.
    if (configured) {
        std::string path = std::string(adapter_prefix) + *configured;
        if (configured->empty() || configured->find('/') != std::string::npos || !dbus::is_valid_object_path(path)) {
            co_return err("get named adapter", Error("invalid object path: " + path));
        }
        co_return *configured;
    }
    auto call = dbus::method_call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    auto reply = co_await connection.call(std::move(call), call_timeout);
    if (!reply) co_return err("no BlueZ adapter found", std::move(reply.error()));
    auto names = listed_adapters(reply->get());
    if (names.empty()) co_return err("no BlueZ adapter found", Error("BlueZ lists no adapter"));
    if (std::find(names.begin(), names.end(), "hci0") != names.end()) co_return std::string("hci0");
    // The smallest name makes the choice independent of the order in the reply. The comparison is
    // by text, so "hci10" comes before "hci2".
    co_return *std::min_element(names.begin(), names.end());
}

dbus::ObjectSpec advertisement_object(const std::string& path, const AdvertisementContent& content) {
    // Each property writer captures its own copy of the value, so it does not depend on `content`,
    // which is a local of advertise(), when it is run later.
    return dbus::ObjectSpec{
        path,
        {{"org.bluez.LEAdvertisement1",
          {{"Type", "s", [type = content.type](dbus::Writer& w) { w.string(type); }},
           {"LocalName", "s", [name = content.local_name](dbus::Writer& w) { w.string(name); }},
           {"ManufacturerData", "a{qv}",
            [company = content.company_id, payload = content.payload](dbus::Writer& w) {
                // A dictionary with a single entry: the company identifier as key and the payload
                // bytes, wrapped in a variant, as value.
                w.array("{qv}", [&](dbus::Writer& dict) {
                    dict.dict_entry([&](dbus::Writer& e) {
                        e.u16(company);
                        e.variant("ay", [&](dbus::Writer& v) { v.bytes(payload); });
                    });
                });
            }},
           {"Discoverable", "b", [flag = content.discoverable](dbus::Writer& w) { w.boolean(flag); }},
           {"MinInterval", "u", [ms = content.min_interval_ms](dbus::Writer& w) { w.u32(ms); }},
           {"MaxInterval", "u", [ms = content.max_interval_ms](dbus::Writer& w) { w.u32(ms); }}},
          // BlueZ calls Release when it drops the advertisement on its own.
          {{"Release", "", "", [](DBusMessage* call) { return dbus::method_return(call); }}}}}};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<BleSink>>> BleSink::create(const config::AppConfig& config,
                                                                  asio::any_io_executor io,
                                                                  asio::any_io_executor blocking_pool,
                                                                  BleOptions options) {
    auto opened = co_await dbus::Connection::open_system(io, blocking_pool);
    if (!opened) co_return err("open BlueZ session", std::move(opened.error()));
    std::shared_ptr<dbus::Connection> connection = std::move(*opened);
    // Our objects are BlueZ's to call: anyone else on the bus is turned away.
    std::string bluez = "org.bluez";
    // Done before any object is registered, so the restriction is in place by the time there is
    // something to call.
    if (auto trusted = co_await connection->accept_calls_only_from(std::move(bluez)); !trusted) {
        co_return err("open BlueZ session", std::move(trusted.error()));
    }

    auto choosing = choose_adapter(*connection, config.ble.adapter, options.call_timeout);
    auto adapter_name = co_await std::move(choosing);
    if (!adapter_name) co_return std::unexpected(std::move(adapter_name.error()));
    Adapter adapter{connection, *adapter_name, std::string(adapter_prefix) + *adapter_name};

    auto power = dbus::method_call("org.bluez", adapter.path, "org.freedesktop.DBus.Properties", "Set");
    dbus::Writer(power.get()).string("org.bluez.Adapter1").string("Powered").variant("b", [](dbus::Writer& v) {
        v.boolean(true);
    });
    // A failure here ends create(), so a sink is not returned for an adapter that could not be
    // switched on.
    if (auto powered = co_await connection->call(std::move(power), options.call_timeout); !powered) {
        co_return err("power on adapter", std::move(powered.error()));
    }

    std::unique_ptr<BleSink> sink(new BleSink());
    sink->io_ = io;
    sink->options_ = options;
    sink->name_ = device_name(config.device.id, config.device.name);
    sink->short_id_ = short_id(config.device.id);
    sink->interval_ms_ = config.ble.advertising_interval_ms;
    sink->company_id_ = config.ble.company_id;
    logger.info("ble adapter ready",
                {{"adapter", adapter.name}, {"device_name", sink->name_}, {"short_id", short_id_text(sink->short_id_)}});

    // Read before registering, not after. If BlueZ restarts while the registration is under way,
    // the saved count is then already out of date and the next publish() registers again; a count
    // read afterwards would hide that restart.
    auto arrivals = connection->trusted_name_arrivals();
    auto registering = GattServer::register_application(adapter, io, options.call_timeout);
    auto gatt = co_await std::move(registering);
    if (!gatt) co_return std::unexpected(std::move(gatt.error()));
    sink->gatt_ = std::move(*gatt);
    sink->gatt_bluez_arrivals_ = arrivals;
    sink->adapter_ = std::move(adapter);
    co_return sink;
}

asio::awaitable<Result<void>> BleSink::publish(const Sample& sample) {
    // shutdown() resets gatt_, so a null pointer here means the sink has been closed.
    if (!gatt_) co_return err("register advertisement", Error("the BLE sink has been shut down"));
    float sum = sample_sum(sample);
    logger.info("ble publish", {{"seq", sample.seq}, {"sum", sum}, {"count", sample.readings.size()}});
    if (auto arrivals = adapter_.connection->trusted_name_arrivals(); arrivals != gatt_bluez_arrivals_) {
        // BlueZ restarted: the new instance knows nothing of our application. Registered again
        // here, or at the next sample if BlueZ is not ready for it yet.
        auto again = GattServer::register_application(adapter_, io_, options_.call_timeout);
        auto gatt = co_await std::move(again);
        if (gatt) {
            logger.info("ble: BlueZ restarted; GATT application registered again");
            gatt_ = std::move(*gatt);
            // Updated on success alone. After a failure the old count stays, so it still differs
            // at the next sample and the registration is tried again; the old gatt_ also stays, so
            // the call below has an object to work on.
            gatt_bluez_arrivals_ = arrivals;
        } else {
            logger.warn("ble: BlueZ restarted; registering the GATT application again failed",
                        {{"error", gatt.error()}});
        }
    }
    gatt_->publish(encode_telemetry(sample));
    // The returned result is that of the advertisement; a failed GATT registration above is logged
    // and does not fail the sample.
    co_return co_await advertise(sum);
}

asio::awaitable<Result<void>> BleSink::advertise(float sum) {
    auto content = advertisement_content(name_, company_id_, manufacturer_payload(short_id_, sum), interval_ms_);
    logger.info("registering advert", {{"name", content.local_name}, {"sum", sum}, {"interval_ms", interval_ms_}});
    // The previous advertisement is still held while this one is registered, so each needs a path
    // of its own: advert0, then advert1 and so on.
    std::string path = "/org/tarvane/advert" + std::to_string(next_advert++);
    std::vector<dbus::ObjectSpec> objects;
    objects.push_back(advertisement_object(path, content));
    auto registering = register_with_bluez(adapter_, advertising_manager, path, std::move(objects), options_.call_timeout);
    auto registered = co_await std::move(registering);
    // Returning here leaves advert_ untouched, so the previous advertisement stays in place when
    // its successor is refused.
    if (!registered) co_return err("register advertisement", std::move(registered.error()));
    logger.info("advert registered");
    auto current = std::make_unique<BluezRegistration>(std::move(*registered));
    std::unique_ptr<BluezRegistration> previous;
    {
        std::lock_guard lock(advert_mutex_);
        previous = std::exchange(advert_, std::move(current));
    }
    // `previous` goes here, outside the lock: its withdrawal starts in the background.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> BleSink::shutdown() {
    logger.info("ble shutdown: dropping advert handle");
    std::unique_ptr<BluezRegistration> current;
    {
        std::lock_guard lock(advert_mutex_);
        // Leaves advert_ null, so a second shutdown() finds nothing to drop and just flushes
        // again.
        current = std::move(advert_);
    }
    // Destroyed after the lock is released, as in advertise(), and before the flush, so that its
    // withdrawal can be among the messages written out.
    current.reset();
    logger.info("ble shutdown: advert handle dropped");
    // The application goes here rather than when the sink is dropped, so that its withdrawal is
    // among what the flush below writes out before the process ends.
    gatt_.reset();
    if (adapter_.connection) {
        auto flushing = adapter_.connection->flush(options_.flush_limit);
        // Running out of time is logged but is not an error: shutdown() still reports success, and
        // the wait is bounded by flush_limit.
        if (!co_await std::move(flushing)) {
            logger.warn("ble shutdown: withdrawals not written to the bus in time",
                        {{"limit_ms", options_.flush_limit.count()}});
        }
    }
    co_return Result<void>{};
}

}  // namespace tarvane_embed::sink::ble
