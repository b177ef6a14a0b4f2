/*
 * Builds D-Bus messages and moves values in and out of them through libdbus iterators. Writer
 * appends at its iterator and hands a child Writer to nested containers, which is how a byte array
 * is written. Reader checks the type under its iterator first and gives back an empty result on a
 * mismatch, so callers can walk a message of unexpected shape. Neither class owns the message,
 * which has to outlive them.
 */
#include "dbus/message.hpp"

#include <string>

namespace tarvane_embed::dbus {

MessagePtr method_call(const char* destination, const std::string& path, const char* interface, const char* member) {
    return MessagePtr(dbus_message_new_method_call(destination, path.c_str(), interface, member));
}

MessagePtr method_return(DBusMessage* call) { return MessagePtr(dbus_message_new_method_return(call)); }

MessagePtr error_reply(DBusMessage* call, const char* name, const std::string& text) {
    return MessagePtr(dbus_message_new_error(call, name, text.c_str()));
}

MessagePtr signal(const std::string& path, const char* interface, const char* member) {
    return MessagePtr(dbus_message_new_signal(path.c_str(), interface, member));
}

std::optional<Error> reply_error(DBusMessage* reply) {
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR) return std::nullopt;
    std::string text = dbus_message_get_error_name(reply) ? dbus_message_get_error_name(reply) : "unknown error";
    const char* detail = nullptr;
    // With no DBusError passed, a mismatch shows up just as a false return: an error whose first
    // argument is not a string keeps its name alone. The text belongs to the message and is not
    // freed here.
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &detail, DBUS_TYPE_INVALID) && detail && *detail) {
        text += ": ";
        text += detail;
    }
    return Error(text);
}

bool is_valid_object_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    // Stands for the leading slash, so "//a" fails at index 1 and "/a//b" at index 3.
    char previous = '/';
    for (std::size_t i = 1; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/') {
            if (previous == '/') return false;
        } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
        previous = c;
    }
    return true;
}

Writer& Writer::string(std::string_view value) {
    // A string_view need not end in a null byte, which libdbus relies on. The append copies the
    // text into the message, so the local may go afterwards.
    std::string copy(value);
    const char* text = copy.c_str();
    dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &text);
    return *this;
}

Writer& Writer::object_path(std::string_view value) {
    std::string copy(value);
    const char* text = copy.c_str();
    dbus_message_iter_append_basic(&iter_, DBUS_TYPE_OBJECT_PATH, &text);
    return *this;
}

Writer& Writer::boolean(bool value) {
    // libdbus reads a four-byte dbus_bool_t through the pointer; a C++ bool is usually smaller.
    dbus_bool_t flag = value ? TRUE : FALSE;
    dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BOOLEAN, &flag);
    return *this;
}

Writer& Writer::u16(std::uint16_t value) {
    dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT16, &value);
    return *this;
}

Writer& Writer::u32(std::uint32_t value) {
    dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT32, &value);
    return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> value) {
    return array(DBUS_TYPE_BYTE_AS_STRING, [&](Writer& a) {
        const std::uint8_t* data = value.data();
        dbus_message_iter_append_fixed_array(&a.iter_, DBUS_TYPE_BYTE, &data, static_cast<int>(value.size()));
    });
}

std::optional<std::string> Reader::text() const {
    int t = type();
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH && t != DBUS_TYPE_SIGNATURE) return std::nullopt;
    const char* value = nullptr;
    dbus_message_iter_get_basic(const_cast<DBusMessageIter*>(&iter_), &value);
    return std::string(value ? value : "");
}

std::optional<bool> Reader::boolean() const {
    if (type() != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(const_cast<DBusMessageIter*>(&iter_), &value);
    return value != FALSE;
}

Reader Reader::recurse() const {
    Reader child;
    int t = type();
    if (t != DBUS_TYPE_ARRAY && t != DBUS_TYPE_DICT_ENTRY && t != DBUS_TYPE_VARIANT && t != DBUS_TYPE_STRUCT) {
        // The child is still marked invalid, so its type() gives DBUS_TYPE_INVALID and at_end() is
        // true.
        return child;
    }
    dbus_message_iter_recurse(const_cast<DBusMessageIter*>(&iter_), &child.iter_);
    child.valid_ = true;
    return child;
}

std::vector<std::uint8_t> Reader::bytes() const {
    std::vector<std::uint8_t> out;
    if (type() != DBUS_TYPE_ARRAY) return out;
    Reader elements = recurse();
    // An empty array shows no element here, so it ends like a wrong type: with an empty vector.
    if (elements.type() != DBUS_TYPE_BYTE) return out;
    const std::uint8_t* data = nullptr;
    int length = 0;
    // Needs an iterator inside the array, hence the recursion, and points into the message, so the
    // bytes are copied out.
    dbus_message_iter_get_fixed_array(&elements.iter_, &data, &length);
    out.assign(data, data + length);
    return out;
}

}  // namespace tarvane_embed::dbus
