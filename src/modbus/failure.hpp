#pragma once

#include <expected>
#include <string>

#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::modbus {

using tarvane_embed::FailureKind;

// A failed exchange: its kind, which decides what follows (the reading's status, whether the port
// is reopened), and its error, which only says it. The words come from one table (failure.cpp).
struct LinkError {
    FailureKind kind = FailureKind::port_error;
    Error error{"modbus read failed"};

    const std::string& message() const { return error.message(); }
    std::string full_text() const { return error.full_text(); }
};

template <class T = void>
using LinkResult = std::expected<T, LinkError>;

// The failure of one exchange: the outermost message the readings and log lines carry, over the
// cause with `detail`.
LinkError link_failure(FailureKind kind, const std::string& detail = {});

// The kind of a failed read or write on the port, from its errno (0: end of file, a hung-up line).
FailureKind port_failure_kind(int errnum);

// The failure of a read or write on the port with `errnum` (0: end of file).
LinkError port_failure(int errnum);

// True when a failure of this kind means the link itself is gone: the port or the connection is
// reopened.
constexpr bool is_link_lost(FailureKind kind) {
    return kind == FailureKind::line_lost || kind == FailureKind::line_never_quiet || kind == FailureKind::stream_broken;
}

}  // namespace tarvane_embed::modbus
