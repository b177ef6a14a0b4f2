#!/usr/bin/python3
"""Stand-in for the BlueZ daemon, for tests and demos on a private bus.

It owns org.bluez on the bus it is pointed at, exports adapters with the
GATT and LE advertising managers, and plays the BlueZ side of the
conversation the agent has with the real daemon: it reads the agent's GATT
tree and advertisement back over D-Bus exactly the way BlueZ does, and it
can act as a GATT client (read, notifications, Release) on command.

Everything it observes is written to stdout as one JSON object per line,
flushed immediately, so a test can wait on events instead of sleeping.
Commands arrive one per line on stdin; EOF, SIGTERM or SIGINT end it.
"""

import argparse
import json
import os
import signal
import struct
import sys
import time

import dbus
import dbus.bus
import dbus.exceptions
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ_NAME = "org.bluez"

OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
GATT_MANAGER = "org.bluez.GattManager1"
ADVERT_MANAGER = "org.bluez.LEAdvertisingManager1"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1"
GATT_DESCRIPTOR = "org.bluez.GattDescriptor1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"

ERR_FAILED = "org.bluez.Error.Failed"
ERR_DOES_NOT_EXIST = "org.bluez.Error.DoesNotExist"
ERR_ALREADY_EXISTS = "org.bluez.Error.AlreadyExists"
ERR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"

# Errors we make up ourselves when a command has nothing to act on; they
# never travel over the bus, they only label the event.
ERR_NO_APPLICATION = "standin.Error.NoApplication"
ERR_NO_ADVERTISEMENT = "standin.Error.NoAdvertisement"

SERVICE_UUID = "bf000001-dcbe-4f8e-9ab1-b1b8c5d6e7f8"
CHARACTERISTIC_UUID = "bf000002-dcbe-4f8e-9ab1-b1b8c5d6e7f8"
CHARACTERISTIC_FLAGS = ["read", "notify"]

# BlueZ gives clients 10 s or so before it gives up on a callback; using a
# similar bound means a hung agent shows up as a rejection, not a hang.
CLIENT_CALL_TIMEOUT_S = 10.0

SUPPORTED_ADVERT_INSTANCES = 5


# ---------------------------------------------------------------------------
# output

def emit(event, **fields):
    # "t" orders events; "wall" (UTC seconds) lines them up with the agent's log.
    record = {"event": event, "t": time.monotonic(), "wall": time.time()}
    record.update(fields)
    try:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        # Whoever was reading us is gone; there is nobody left to serve.
        os._exit(0)


def human(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def to_json(value):
    """Turn what python3-dbus hands us into plain JSON values.

    Byte arrays become lowercase hex because that is how the tests compare
    payloads. dbus.Boolean and dbus.Byte are int subclasses, so the order
    of the checks below matters.
    """
    if isinstance(value, dbus.Boolean) or isinstance(value, bool):
        return bool(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(int(b) for b in value).hex()
    if isinstance(value, dict):
        return {str(to_json(k)): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, float):
        return float(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return str(value)
    return repr(value)


def as_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return bytes(int(b) for b in value)


def dbus_error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


def error_fields(exc):
    if isinstance(exc, dbus.exceptions.DBusException):
        return exc.get_dbus_name(), exc.get_dbus_message()
    return None, str(exc)


# ---------------------------------------------------------------------------
# decoding for --central; only ever used for the human-readable stderr lines

# The status codes of the telemetry value.
STATUS_TEXTS = {0: "ok", 1: "modbus_exception", 2: "timeout", 3: "serial_error", 4: "decode_error"}


def describe_telemetry(data):
    if len(data) < 5:
        return "short value (%d bytes): %s" % (len(data), data.hex())
    seq, count = struct.unpack_from("<IB", data, 0)
    parts = []
    offset = 5
    for _ in range(count):
        if offset + 6 > len(data):
            parts.append("<truncated>")
            break
        idx, status, reading = struct.unpack_from("<BBf", data, offset)
        offset += 6
        if status == 0:
            parts.append("%d=%g" % (idx, reading))
        else:
            parts.append("%d=%s" % (idx, STATUS_TEXTS.get(status, "status%d" % status)))
    if offset < len(data) and (not parts or parts[-1] != "<truncated>"):
        parts.append("+%d trailing bytes" % (len(data) - offset))
    return "seq=%d entries=%d: %s" % (seq, count, " ".join(parts))


def describe_manufacturer_data(mdata):
    parts = []
    for company, payload in mdata.items():
        data = as_bytes(payload)
        if len(data) >= 8:
            (total,) = struct.unpack_from("<f", data, 4)
            parts.append("company=0x%04x id=%s sum=%g" %
                         (int(company), data[:4].hex(), total))
        else:
            parts.append("company=0x%04x raw=%s" % (int(company), data.hex()))
    return "; ".join(parts) if parts else "no manufacturer data"


# ---------------------------------------------------------------------------
# the GATT tree BlueZ would accept from this agent

def validate_tree(app_path, objects):
    """Return (characteristic path, None) or (None, reason)."""
    prefix = app_path.rstrip("/") + "/"
    services = []
    characteristics = []
    for path, interfaces in objects.items():
        path = str(path)
        if path != app_path and not path.startswith(prefix):
            return None, "object %s is outside application path %s" % (
                path, app_path)
        if GATT_DESCRIPTOR in interfaces:
            return None, "unexpected descriptor at %s" % path
        if GATT_SERVICE in interfaces:
            services.append((path, interfaces[GATT_SERVICE]))
        if GATT_CHARACTERISTIC in interfaces:
            characteristics.append((path, interfaces[GATT_CHARACTERISTIC]))

    if len(services) != 1:
        return None, "expected exactly one service, found %d" % len(services)
    service_path, service = services[0]
    if str(service.get("UUID", "")) != SERVICE_UUID:
        return None, "service %s has UUID %r, expected %s" % (
            service_path, to_json(service.get("UUID")), SERVICE_UUID)
    if "Primary" not in service or not bool(service["Primary"]):
        return None, "service %s is not primary" % service_path

    if len(characteristics) != 1:
        return None, "expected exactly one characteristic, found %d" % len(
            characteristics)
    char_path, char = characteristics[0]
    if str(char.get("UUID", "")) != CHARACTERISTIC_UUID:
        return None, "characteristic %s has UUID %r, expected %s" % (
            char_path, to_json(char.get("UUID")), CHARACTERISTIC_UUID)
    if str(char.get("Service", "")) != service_path:
        return None, "characteristic %s belongs to %r, not service %s" % (
            char_path, to_json(char.get("Service")), service_path)
    flags = [str(f) for f in char.get("Flags", [])]
    if flags != CHARACTERISTIC_FLAGS:
        return None, "characteristic %s has flags %r, expected %r" % (
            char_path, flags, CHARACTERISTIC_FLAGS)
    return char_path, None


# ---------------------------------------------------------------------------
# exported objects

class ObjectManagerRoot(dbus.service.Object):
    def __init__(self, bus, standin):
        super().__init__(bus, "/")
        self.standin = standin

    @dbus.service.method(OBJECT_MANAGER, in_signature="",
                         out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        managed = {}
        for adapter in self.standin.adapters:
            managed[dbus.ObjectPath(adapter.path)] = adapter.interfaces()
        for extra in self.standin.extras:
            managed[dbus.ObjectPath(extra.path)] = extra.interfaces()
        return managed


class ExtraObject(dbus.service.Object):
    """Something under /org/bluez that is not an adapter.

    The real daemon lists devices next to adapters, and an agent that takes
    every object it sees for an adapter would break on a real machine.
    """

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        leaf = path.rsplit("/", 1)[-1]
        if leaf.startswith("dev_") and len(leaf) == 4 + 17:
            address = leaf[4:].replace("_", ":")
        else:
            address = "00:00:00:00:00:00"
        self.props = {DEVICE: {"Address": dbus.String(address),
                               "Connected": dbus.Boolean(False)}}

    def interfaces(self):
        return self.props

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.props[interface][name]
        except KeyError:
            raise dbus_error(ERR_INVALID_ARGS, "No such property %s.%s" % (
                interface, name))

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface not in self.props:
            raise dbus_error(ERR_INVALID_ARGS,
                             "No such interface %s" % interface)
        return self.props[interface]


class Application:
    def __init__(self, adapter, sender, path, char_path):
        self.adapter = adapter
        self.sender = sender
        self.path = path
        self.char_path = char_path


class Advertisement:
    def __init__(self, adapter, sender, path):
        self.adapter = adapter
        self.sender = sender
        self.path = path


class Adapter(dbus.service.Object):
    def __init__(self, bus, standin, name, index):
        self.path = "/org/bluez/" + name
        super().__init__(bus, self.path)
        self.bus = bus
        self.standin = standin
        self.name = name
        # Real adapters usually come up unpowered, so an agent that forgets
        # to power its adapter is caught here rather than in the field.
        self.powered = False
        self.address = "00:1A:7D:DA:71:%02X" % (index & 0xFF)
        # (sender, path) -> Application / Advertisement, the same key BlueZ
        # uses: another client may reuse a path, the same client may not.
        self.apps = {}
        self.adverts = {}

    # -- properties --------------------------------------------------------

    def interfaces(self):
        return {
            ADAPTER: {
                "Address": dbus.String(self.address),
                "Name": dbus.String("bluez-standin-" + self.name),
                "Powered": dbus.Boolean(self.powered),
            },
            GATT_MANAGER: dbus.Dictionary({}, signature="sv"),
            ADVERT_MANAGER: {
                "ActiveInstances": dbus.Byte(len(self.adverts)),
                "SupportedInstances": dbus.Byte(SUPPORTED_ADVERT_INSTANCES),
            },
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.interfaces()[interface][name]
        except KeyError:
            raise dbus_error(ERR_INVALID_ARGS, "No such property %s.%s" % (
                interface, name))

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        props = self.interfaces()
        if interface not in props:
            raise dbus_error(ERR_INVALID_ARGS,
                             "No such interface %s" % interface)
        return props[interface]

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        if interface != ADAPTER or name != "Powered":
            raise dbus_error(ERR_INVALID_ARGS, "Cannot set %s.%s" % (
                interface, name))
        if not isinstance(value, dbus.Boolean):
            raise dbus_error(ERR_INVALID_ARGS,
                             "Powered must be a boolean, got %s" %
                             type(value).__name__)
        self.powered = bool(value)
        emit("set_powered", adapter=self.path, value=self.powered)
        self.PropertiesChanged(ADAPTER, {"Powered": dbus.Boolean(self.powered)},
                               [])

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    # -- GATT manager ------------------------------------------------------

    @dbus.service.method(GATT_MANAGER, in_signature="oa{sv}",
                         out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RegisterApplication(self, application, options, sender=None,
                            reply=None, error=None):
        app_path = str(application)
        key = (sender, app_path)

        def reject(reason, name=ERR_FAILED):
            emit("register_application_rejected", adapter=self.path,
                 path=app_path, sender=sender, reason=reason)
            error(dbus_error(name, reason))

        if key in self.apps:
            reject("Application already registered", ERR_ALREADY_EXISTS)
            return
        # Watched from the first call, so that a test can tell when a client
        # whose application was refused has left the bus.
        self.standin.watch_client(sender)

        def on_objects(objects):
            if self.standin.ignore_application:
                # Neither reply nor error: the caller's time-out has to act.
                emit("register_application_ignored", adapter=self.path,
                     path=app_path, sender=sender)
                return
            if self.standin.reject_application:
                reject("Application rejected by test configuration")
                return
            char_path, reason = validate_tree(app_path, objects)
            if reason is not None:
                reject(reason)
                return
            app = Application(self, sender, app_path, char_path)
            self.apps[key] = app
            self.standin.application_registered(app)
            emit("register_application", adapter=self.path, path=app_path,
                 sender=sender, tree=to_json(objects))
            reply()
            self.standin.after_application_registered(app)

        def on_error(exc):
            name, message = error_fields(exc)
            reject("GetManagedObjects on %s failed: %s: %s" % (
                app_path, name, message))

        # BlueZ walks the tree before answering; do the same so the agent's
        # objects have to be live by the time it calls us.
        self.bus.call_async(sender, app_path, OBJECT_MANAGER,
                            "GetManagedObjects", "", (),
                            on_objects, on_error,
                            timeout=CLIENT_CALL_TIMEOUT_S, byte_arrays=True)

    @dbus.service.method(GATT_MANAGER, in_signature="o", out_signature="",
                         sender_keyword="sender")
    def UnregisterApplication(self, application, sender=None):
        app_path = str(application)
        emit("unregister_application", adapter=self.path, path=app_path,
             sender=sender)
        app = self.apps.pop((sender, app_path), None)
        if app is None:
            raise dbus_error(ERR_DOES_NOT_EXIST, "Does Not Exist")
        self.standin.application_gone(app)

    # -- LE advertising manager -------------------------------------------

    @dbus.service.method(ADVERT_MANAGER, in_signature="oa{sv}",
                         out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RegisterAdvertisement(self, advertisement, options, sender=None,
                              reply=None, error=None):
        advert_path = str(advertisement)
        key = (sender, advert_path)

        def reject(reason, name=ERR_FAILED):
            emit("register_advertisement_rejected", adapter=self.path,
                 path=advert_path, sender=sender, reason=reason)
            error(dbus_error(name, reason))

        if key in self.adverts:
            reject("Already Exists", ERR_ALREADY_EXISTS)
            return

        def on_properties(props):
            emit("register_advertisement", adapter=self.path,
                 path=advert_path, sender=sender, properties=to_json(props))
            if self.standin.central:
                human("advertisement %s from %s: %s" % (
                    advert_path, sender, describe_manufacturer_data(
                        props.get("ManufacturerData", {}))))
            # Reading first even when we are going to refuse mirrors the
            # real daemon, which parses the advert before it runs out of
            # instances; the agent must cope with either order of failure.
            if self.standin.reject_adverts:
                reject("Maximum advertisements reached")
                return
            if self.standin.ignore_adverts:
                # A daemon that read the advert and then hangs: the call is never answered.
                emit("register_advertisement_ignored", adapter=self.path,
                     path=advert_path, sender=sender)
                return
            advert = Advertisement(self, sender, advert_path)
            self.adverts[key] = advert
            self.standin.last_advert = advert
            self.standin.watch_client(sender)
            reply()

        def on_error(exc):
            name, message = error_fields(exc)
            reject("GetAll(%s) on %s failed: %s: %s" % (
                ADVERTISEMENT, advert_path, name, message))

        self.bus.call_async(sender, advert_path, PROPERTIES, "GetAll", "s",
                            (ADVERTISEMENT,), on_properties, on_error,
                            timeout=CLIENT_CALL_TIMEOUT_S, byte_arrays=True)

    @dbus.service.method(ADVERT_MANAGER, in_signature="o", out_signature="",
                         sender_keyword="sender")
    def UnregisterAdvertisement(self, advertisement, sender=None):
        advert_path = str(advertisement)
        emit("unregister_advertisement", adapter=self.path, path=advert_path,
             sender=sender)
        advert = self.adverts.pop((sender, advert_path), None)
        if advert is None:
            raise dbus_error(ERR_DOES_NOT_EXIST, "Does Not Exist")
        self.standin.advert_gone(advert)


# ---------------------------------------------------------------------------
# the daemon itself: owns the objects and acts as GATT client on command

class Standin:
    def __init__(self, args, bus, loop):
        self.address = args.address
        self.bus = bus
        self.loop = loop
        self.central = args.central
        self.reject_adverts = args.reject_adverts
        self.ignore_adverts = False
        self.reject_application = args.reject_application
        self.ignore_application = args.ignore_application
        self.root = ObjectManagerRoot(bus, self)
        self.adapters = [Adapter(bus, self, name, i)
                         for i, name in enumerate(args.adapter or ["hci0"])]
        self.extras = [ExtraObject(bus, path)
                       for path in (args.extra_object or [])]
        self.app = None
        self.last_advert = None
        self.notify_match = None
        self.watched = {}
        self.stranger = None
        self.stdin_buffer = b""

    # -- bookkeeping ------------------------------------------------------

    def application_registered(self, app):
        self.app = app
        self.watch_client(app.sender)

    def after_application_registered(self, app):
        if self.central:
            human("application %s registered by %s, characteristic %s" % (
                app.path, app.sender, app.char_path))
            self.cmd_start_notify([])

    def application_gone(self, app):
        if self.app is app:
            self.app = None
            self.drop_notify_match()

    def advert_gone(self, advert):
        if self.last_advert is advert:
            self.last_advert = None

    def watch_client(self, sender):
        # The real daemon forgets a client's registrations when it drops off
        # the bus; without this a restarted agent would look like it leaked
        # registrations from its previous life.
        if sender in self.watched:
            return

        def on_owner(new_owner):
            if new_owner:
                return
            emit("client_gone", sender=sender)
            watch = self.watched.pop(sender, None)
            if watch is not None:
                GLib.idle_add(lambda: watch.cancel() and False)
            for adapter in self.adapters:
                for key in [k for k in adapter.apps if k[0] == sender]:
                    self.application_gone(adapter.apps.pop(key))
                for key in [k for k in adapter.adverts if k[0] == sender]:
                    self.advert_gone(adapter.adverts.pop(key))

        self.watched[sender] = self.bus.watch_name_owner(sender, on_owner)

    def drop_notify_match(self):
        if self.notify_match is not None:
            self.notify_match.remove()
            self.notify_match = None

    # -- stdin ------------------------------------------------------------

    def on_stdin(self, fd, condition):
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            self.loop.quit()
            return GLib.SOURCE_REMOVE
        self.stdin_buffer += chunk
        while b"\n" in self.stdin_buffer:
            line, self.stdin_buffer = self.stdin_buffer.split(b"\n", 1)
            self.run_command(line.decode("utf-8", "replace").strip())
        return GLib.SOURCE_CONTINUE

    def run_command(self, line):
        if not line:
            return
        words = line.split()
        handler = {
            "reject-adverts": self.cmd_reject_adverts,
            "ignore-adverts": self.cmd_ignore_adverts,
            "read": self.cmd_read,
            "start-notify": self.cmd_start_notify,
            "stop-notify": self.cmd_stop_notify,
            "release-advert": self.cmd_release_advert,
            "stranger-read": self.cmd_stranger_read,
            "stranger-introspect": self.cmd_stranger_introspect,
            "forge-owner-change": self.cmd_forge_owner_change,
        }.get(words[0])
        if handler is None:
            emit("call_error", command=words[0], name=None,
                 message="unknown command: %s" % line)
            return
        try:
            handler(words[1:])
        except Exception as exc:  # a bad command must not take the bus down
            name, message = error_fields(exc)
            emit("call_error", command=words[0], name=name, message=message)

    # -- commands ---------------------------------------------------------

    def cmd_reject_adverts(self, argv):
        if argv not in (["on"], ["off"]):
            raise ValueError("usage: reject-adverts on|off")
        self.reject_adverts = argv[0] == "on"
        emit("reject_adverts_set", on=self.reject_adverts)

    def cmd_ignore_adverts(self, argv):
        if argv not in (["on"], ["off"]):
            raise ValueError("usage: ignore-adverts on|off")
        self.ignore_adverts = argv[0] == "on"
        emit("ignore_adverts_set", on=self.ignore_adverts)

    def need_app(self, command):
        if self.app is None:
            emit("call_error", command=command, name=ERR_NO_APPLICATION,
                 message="no application registered")
            return None
        return self.app

    def call_failed(self, command):
        def on_error(exc):
            name, message = error_fields(exc)
            emit("call_error", command=command, name=name, message=message)
        return on_error

    def cmd_read(self, argv):
        app = self.need_app("read")
        if app is None:
            return
        options = dbus.Dictionary({}, signature="sv")
        if argv:
            options["offset"] = dbus.UInt16(int(argv[0], 0))

        def on_value(value):
            data = as_bytes(value)
            emit("read_value", value=data.hex())
            if self.central:
                human("read " + describe_telemetry(data))

        self.bus.call_async(app.sender, app.char_path, GATT_CHARACTERISTIC,
                            "ReadValue", "a{sv}", (options,), on_value,
                            self.call_failed("read"),
                            timeout=CLIENT_CALL_TIMEOUT_S, byte_arrays=True)

    def cmd_start_notify(self, argv):
        app = self.need_app("start-notify")
        if app is None:
            return

        def on_changed(interface, changed, invalidated):
            if "Value" not in changed:
                return
            data = as_bytes(changed["Value"])
            emit("notification", value=data.hex())
            if self.central:
                human("notification " + describe_telemetry(data))

        # Subscribe before asking for notifications so that the very first
        # one, which an agent may send straight from StartNotify, is seen.
        self.drop_notify_match()
        self.notify_match = self.bus.add_signal_receiver(
            on_changed, signal_name="PropertiesChanged",
            dbus_interface=PROPERTIES, bus_name=app.sender,
            path=app.char_path, byte_arrays=True)

        def on_started():
            emit("notify_started")
            if self.central:
                human("notifications started on %s" % app.char_path)

        self.bus.call_async(app.sender, app.char_path, GATT_CHARACTERISTIC,
                            "StartNotify", "", (), on_started,
                            self.call_failed("start-notify"),
                            timeout=CLIENT_CALL_TIMEOUT_S)

    def cmd_stop_notify(self, argv):
        app = self.need_app("stop-notify")
        if app is None:
            return
        # The match stays until the reply: a notification racing StopNotify
        # is legitimate and the test should still see it.
        def on_stopped():
            self.drop_notify_match()
            emit("notify_stopped")

        self.bus.call_async(app.sender, app.char_path, GATT_CHARACTERISTIC,
                            "StopNotify", "", (), on_stopped,
                            self.call_failed("stop-notify"),
                            timeout=CLIENT_CALL_TIMEOUT_S)

    def cmd_release_advert(self, argv):
        advert = self.last_advert
        if advert is None:
            emit("release_result", ok=False, name=ERR_NO_ADVERTISEMENT,
                 message="no advertisement registered")
            return
        # Release means the daemon has already dropped the advert, so it is
        # forgotten now whatever the agent answers.
        advert.adapter.adverts.pop((advert.sender, advert.path), None)
        self.last_advert = None

        def on_error(exc):
            name, message = error_fields(exc)
            emit("release_result", ok=False, name=name, message=message,
                 path=advert.path)

        self.bus.call_async(advert.sender, advert.path, ADVERTISEMENT,
                            "Release", "", (),
                            lambda: emit("release_result", ok=True,
                                         path=advert.path),
                            on_error, timeout=CLIENT_CALL_TIMEOUT_S)

    def stranger_bus(self):
        # A connection of its own gets a different unique name and does not
        # own org.bluez, which is exactly what the agent must refuse.
        if self.stranger is None:
            self.stranger = dbus.bus.BusConnection(self.address)
        return self.stranger

    def stranger_call(self, command, path, interface, method, signature,
                      args):
        def on_reply(*_):
            emit("stranger_result", command=command, ok=True, name=None,
                 message=None)

        def on_error(exc):
            name, message = error_fields(exc)
            emit("stranger_result", command=command, ok=False, name=name,
                 message=message)

        self.stranger_bus().call_async(self.app.sender, path, interface,
                                       method, signature, args, on_reply,
                                       on_error,
                                       timeout=CLIENT_CALL_TIMEOUT_S,
                                       byte_arrays=True)

    def cmd_stranger_read(self, argv):
        app = self.need_app("stranger-read")
        if app is None:
            return
        self.stranger_call("stranger-read", app.char_path,
                           GATT_CHARACTERISTIC, "ReadValue", "a{sv}",
                           (dbus.Dictionary({}, signature="sv"),))

    def cmd_forge_owner_change(self, argv):
        """Claims, from the stranger's connection, that org.bluez changed owner.

        The signal is addressed to the agent alone: a unicast signal reaches
        its destination whatever match rules it has, so only the sender the
        bus stamps on it tells it apart from the bus's own announcement.
        Arguments are the old and the new owner; "-" stands for the empty
        name and "stranger" for the stranger's own unique name.
        """
        if len(argv) != 2:
            raise ValueError("usage: forge-owner-change OLD|-|stranger NEW|-|stranger")
        app = self.need_app("forge-owner-change")
        if app is None:
            return
        bus = self.stranger_bus()

        def name(word):
            if word == "-":
                return ""
            if word == "stranger":
                return str(bus.get_unique_name())
            return word

        old, new = name(argv[0]), name(argv[1])
        message = dbus.lowlevel.SignalMessage(
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged")
        message.set_destination(app.sender)
        message.append(BLUEZ_NAME, old, new, signature="sss")
        bus.send_message(message)
        bus.flush()
        emit("forged_owner_change", destination=app.sender, old=old, new=new)

    def cmd_stranger_introspect(self, argv):
        app = self.need_app("stranger-introspect")
        if app is None:
            return
        self.stranger_call("stranger-introspect", app.path, INTROSPECTABLE,
                           "Introspect", "", ())


# ---------------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Stand-in for the BlueZ daemon on a private D-Bus. "
                    "Owns org.bluez, exports adapters with GattManager1 and "
                    "LEAdvertisingManager1, prints what clients do as JSON "
                    "lines on stdout and takes commands on stdin.",
        epilog="stdin commands: reject-adverts on|off, ignore-adverts on|off (read the advert, "
               "never answer), read [OFFSET], "
               "start-notify, stop-notify, release-advert, stranger-read, "
               "stranger-introspect, forge-owner-change OLD NEW. EOF on stdin, SIGTERM or SIGINT exits. "
               "Exit status 2 if org.bluez cannot be owned.")
    parser.add_argument(
        "--address", default=os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"),
        help="bus address to connect to (default: $DBUS_SYSTEM_BUS_ADDRESS)")
    parser.add_argument(
        "--adapter", action="append", metavar="NAME",
        help="export adapter /org/bluez/NAME; repeatable (default: hci0)")
    parser.add_argument(
        "--extra-object", action="append", metavar="PATH",
        help="export a non-adapter object (org.bluez.Device1) at PATH; "
             "repeatable")
    parser.add_argument(
        "--reject-adverts", action="store_true",
        help="answer RegisterAdvertisement with org.bluez.Error.Failed "
             "'Maximum advertisements reached' (after reading the advert)")
    parser.add_argument(
        "--reject-application", action="store_true",
        help="answer RegisterApplication with org.bluez.Error.Failed")
    parser.add_argument(
        "--ignore-application", action="store_true",
        help="read the application tree on RegisterApplication but never "
             "answer the call")
    parser.add_argument(
        "--central", action="store_true",
        help="behave like a connected central: start notifications as soon "
             "as an application registers and describe traffic on stderr")
    args = parser.parse_args(argv)
    if not args.address:
        parser.error("no bus address: pass --address or set "
                     "DBUS_SYSTEM_BUS_ADDRESS")
    return args


def main(argv):
    args = parse_args(argv)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()

    try:
        bus = dbus.bus.BusConnection(args.address)
    except dbus.exceptions.DBusException as exc:
        sys.stderr.write("bluez_standin: cannot connect to %s: %s\n" % (
            args.address, exc))
        return 1

    # Objects go up before the name so that anyone reacting to org.bluez
    # appearing finds a complete daemon.
    standin = Standin(args, bus, loop)

    try:
        result = bus.request_name(BLUEZ_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    except dbus.exceptions.DBusException as exc:
        sys.stderr.write("bluez_standin: cannot own %s: %s\n" % (
            BLUEZ_NAME, exc))
        return 2
    if result not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                      dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        sys.stderr.write("bluez_standin: cannot own %s: already taken\n" %
                         BLUEZ_NAME)
        return 2

    def on_signal():
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, on_signal)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, on_signal)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      standin.on_stdin)

    emit("ready", unique_name=str(bus.get_unique_name()))
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
