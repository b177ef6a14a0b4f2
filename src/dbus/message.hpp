#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/handles.hpp"
#include "runtime/error.hpp"

namespace tarvane_embed::dbus {

MessagePtr method_call(const char* destination, const std::string& path, const char* interface, const char* member);
MessagePtr method_return(DBusMessage* call);
MessagePtr error_reply(DBusMessage* call, const char* name, const std::string& text);
MessagePtr signal(const std::string& path, const char* interface, const char* member);

// The error a reply message carries ("org.bluez.Error.Failed: text"), if it is an error reply.
std::optional<Error> reply_error(DBusMessage* reply);

bool is_valid_object_path(std::string_view path);

// Appends arguments to a message. Containers take a callback that fills them.
class Writer {
public:
    explicit Writer(DBusMessage* message) { dbus_message_iter_init_append(message, &iter_); }

    Writer& string(std::string_view value);
    Writer& object_path(std::string_view value);
    Writer& boolean(bool value);
    Writer& u16(std::uint16_t value);
    Writer& u32(std::uint32_t value);
    Writer& bytes(std::span<const std::uint8_t> value);

    template <class F>
    Writer& array(const char* element_signature, F&& fill) {
        return container(DBUS_TYPE_ARRAY, element_signature, std::forward<F>(fill));
    }
    template <class F>
    Writer& dict_entry(F&& fill) {
        return container(DBUS_TYPE_DICT_ENTRY, nullptr, std::forward<F>(fill));
    }
    template <class F>
    Writer& variant(const char* signature, F&& fill) {
        return container(DBUS_TYPE_VARIANT, signature, std::forward<F>(fill));
    }

private:
    Writer() = default;

    template <class F>
    Writer& container(int type, const char* signature, F&& fill) {
        Writer child;
        dbus_message_iter_open_container(&iter_, type, signature, &child.iter_);
        fill(child);
        dbus_message_iter_close_container(&iter_, &child.iter_);
        return *this;
    }

    DBusMessageIter iter_{};
};

// Walks the arguments of a message.
class Reader {
public:
    explicit Reader(DBusMessage* message) { valid_ = dbus_message_iter_init(message, &iter_); }

    int type() const { return valid_ ? dbus_message_iter_get_arg_type(const_cast<DBusMessageIter*>(&iter_)) : DBUS_TYPE_INVALID; }
    bool at_end() const { return type() == DBUS_TYPE_INVALID; }
    bool next() { return valid_ = valid_ && dbus_message_iter_next(&iter_); }
    // Text of a string, object path or signature argument; nullopt for other types.
    std::optional<std::string> text() const;
    std::optional<bool> boolean() const;
    // The elements of an array, the pair of a dict entry, or the value of a variant.
    Reader recurse() const;
    std::vector<std::uint8_t> bytes() const;

private:
    Reader() = default;
    DBusMessageIter iter_{};
    bool valid_ = false;
};

}  // namespace tarvane_embed::dbus
