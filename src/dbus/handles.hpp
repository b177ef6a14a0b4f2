/*
 * Owning wrappers that tie libdbus's manual reference counts and error cleanup to C++ scope. Each
 * handle gives up one reference when it is destroyed, so a pointer borrowed from libdbus needs a
 * reference of its own before it is wrapped.
 */
#pragma once

#include <memory>

#include <dbus/dbus.h>

namespace tarvane_embed::dbus {

// A private connection is closed before its last reference goes.
struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionHandle = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

struct PendingCallUnref {
    void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
};
using PendingCallHandle = std::unique_ptr<DBusPendingCall, PendingCallUnref>;

// A DBusError that frees itself.
class ErrorGuard {
public:
    ErrorGuard() { dbus_error_init(&error_); }
    ~ErrorGuard() { dbus_error_free(&error_); }
    // A DBusError owns its strings, so a copy would free them twice.
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;

    DBusError* get() { return &error_; }
    bool is_set() const { return dbus_error_is_set(&error_); }
    // Null until an error is set; the text lives no longer than the guard.
    const char* name() const { return error_.name; }
    const char* message() const { return error_.message; }

private:
    DBusError error_;
};

}  // namespace tarvane_embed::dbus
