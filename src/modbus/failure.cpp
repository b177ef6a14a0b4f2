/*
 * Builds a LinkError from a failure kind and a detail, with the wording taken from one table. For
 * a port failure the errno is first mapped to a kind, which then takes the same path. The kind
 * travels beside the text, so a caller can act on it without parsing words.
 */
#include "modbus/failure.hpp"

#include <cerrno>

namespace tarvane_embed::modbus {
namespace {

struct FailureText {
    const char* message;
    // Put before the detail in the cause.
    const char* cause_prefix;
};

FailureText text_of(FailureKind kind) {
    switch (kind) {
        case FailureKind::timed_out: return {"modbus read timed out", ""};
        case FailureKind::crc: return {"modbus read failed", "CRC error: "};
        case FailureKind::exception: return {"modbus exception response", ""};
        case FailureKind::framing: return {"modbus read failed", ""};
        case FailureKind::other_slave: return {"modbus read failed", ""};
        case FailureKind::unsendable: return {"modbus read failed", ""};
        case FailureKind::bad_value: return {"modbus read failed", ""};
        case FailureKind::port_error: return {"modbus read failed", "serial port error: "};
        case FailureKind::line_lost: return {"modbus read failed", "I/O error: "};
        case FailureKind::line_never_quiet: return {"modbus read failed", "I/O error: "};
        case FailureKind::stream_broken: return {"modbus read failed", "broken stream: "};
    }
    return {"modbus read failed", ""};
}

}  // namespace

// A crc failure puts "CRC error: " and the detail in the cause, under the message "modbus read
// failed".
LinkError link_failure(FailureKind kind, const std::string& detail) {
    auto text = text_of(kind);
    std::string cause = text.cause_prefix;
    cause += detail;
    // Without prefix or detail there is no cause to wrap, so the message stands alone.
    if (cause.empty()) return LinkError{kind, Error(text.message)};
    return LinkError{kind, Error(std::move(cause)).context(text.message)};
}

// The choice decides recovery as well as wording: line_lost satisfies is_link_lost and port_error
// does not, so moving an errno between the groups changes whether the link is reopened.
FailureKind port_failure_kind(int errnum) {
    switch (errnum) {
        case 0:  // end of file: what a hung-up terminal reads
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        case ECONNRESET:
        case EBADF:
        case EREMOTEIO:  // the adapter's far side failed; its text says "I/O" as well
            return FailureKind::line_lost;
        default:
            return FailureKind::port_error;
    }
}

LinkError port_failure(int errnum) {
    return link_failure(port_failure_kind(errnum), errnum == 0 ? "end of file on serial port" : errno_text(errnum));
}

}  // namespace tarvane_embed::modbus
