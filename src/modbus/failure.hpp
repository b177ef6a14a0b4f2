#pragma once

#include <string>

#include "runtime/error.hpp"

namespace tarvane_embed::modbus {

// What went wrong with one exchange, decided from its cause (an errno, a protocol fault) where it
// happens. The words a failure carries come from one table (failure.cpp): the poll loop's
// lost-link rule and the classification of readings look for words in the text, so the text of
// every kind is pinned by a test to the verdict and status it must lead to.
enum class FailureKind {
    timed_out,         // no whole reply within the time-out
    crc,               // a whole frame whose checksum does not match
    exception,         // an exception reply; detail: the code and its name
    framing,           // not a reply to our request: another function, byte count or length
    other_slave,       // a reply carrying another slave's address
    unsendable,        // a request no slave can answer (the broadcast address)
    bad_value,         // words that do not decode as the register's type
    port_error,        // the port reported an error that does not mean it is gone
    line_lost,         // the port is gone: hung up, unplugged, closed under us
    line_never_quiet,  // the line did not fall silent within the drain limit
};

// The error of one failure: the outermost message the readings and log lines carry, over the
// cause with `detail`.
Error link_failure(FailureKind kind, const std::string& detail = {});

// The kind of a failed read or write on the port, from its errno (0: end of file, a hung-up line).
FailureKind port_failure_kind(int errnum);

// The failure of a read or write on the port with `errnum` (0: end of file).
Error port_failure(int errnum);

}  // namespace tarvane_embed::modbus
