/*
 * Follows a link failure from its kind and detail to the places that depend on it: the text shown,
 * the verdict whether the link is lost, and the status given to a reading. The first test builds
 * failures with link_failure, one row per kind, and sends those that leave the link up through
 * poll::classify_register. The second starts from errno values instead and checks that
 * port_failure and port_failure_kind agree on which ones end the link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "modbus/connection.hpp"
#include "modbus/failure.hpp"
#include "poll/classify.hpp"

namespace tarvane_embed::modbus {
namespace {

// Each kind of failure, the words it carries, and what the lost-link rule and the classification
// of readings make of its kind.
TEST(LinkFailure, EveryKindCarriesTheWordsOfItsOutcome) {
    const struct {
        FailureKind kind;
        const char* detail;
        // The detail follows a prefix chosen by the kind, such as "CRC error: " or "I/O error: ".
        // An empty detail leaves no trailing colon, as the timed_out row shows.
        const char* full_text;
        bool lost;
        ReadingStatusCode status;  // of the reading, when the link is not lost
    } cases[] = {
        {FailureKind::timed_out, "", "modbus read timed out", false, ReadingStatusCode::timeout},
        {FailureKind::crc, "received 0x1234, computed 0x4321", "modbus read failed: CRC error: received 0x1234, computed 0x4321",
         false, ReadingStatusCode::decode_error},
        {FailureKind::exception, "exception code 2 (illegal data address)",
         "modbus exception response: exception code 2 (illegal data address)", false,
         ReadingStatusCode::modbus_exception},
        {FailureKind::framing, "reply with function 0x04, expected 0x03",
         "modbus read failed: reply with function 0x04, expected 0x03", false, ReadingStatusCode::decode_error},
        {FailureKind::other_slave, "reply from slave 2, expected slave 1",
         "modbus read failed: reply from slave 2, expected slave 1", false, ReadingStatusCode::decode_error},
        {FailureKind::unsendable, "slave id 0 is the broadcast address, which no slave answers",
         "modbus read failed: slave id 0 is the broadcast address, which no slave answers", false,
         ReadingStatusCode::decode_error},
        {FailureKind::bad_value, "2 words", "modbus read failed: 2 words", false, ReadingStatusCode::decode_error},
        {FailureKind::port_error, "Resource temporarily unavailable",
         "modbus read failed: serial port error: Resource temporarily unavailable", false,
         ReadingStatusCode::decode_error},
        {FailureKind::line_lost, "Input/output error", "modbus read failed: I/O error: Input/output error", true,
         ReadingStatusCode::serial_error},
        {FailureKind::line_never_quiet, "the line did not fall silent for 50 ms within 200 ms",
         "modbus read failed: I/O error: the line did not fall silent for 50 ms within 200 ms", true,
         ReadingStatusCode::serial_error},
        {FailureKind::stream_broken, "MBAP header with protocol id 7 and length 3",
         "modbus read failed: broken stream: MBAP header with protocol id 7 and length 3", true,
         ReadingStatusCode::serial_error},
    };
    for (const auto& c : cases) {
        auto failure = link_failure(c.kind, c.detail);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.error.full_text(), c.full_text);
        EXPECT_EQ(is_link_lost(failure.kind), c.lost) << c.full_text;
        if (c.lost) continue;  // the poll loop reports every sensor of the cycle as serial_error
        // Built as a failed read: no value, only the short message and the kind. Kinds as
        // different as crc, unsendable and port_error all come out as decode_error, while
        // timed_out and exception keep statuses of their own.
        RegisterReading reading{"r", 1, DataType::uint16, std::nullopt, failure.error.message(), failure.kind};
        EXPECT_EQ(poll::classify_register(reading).status.code(), c.status) << c.full_text;
    }
}

// A port error means a lost link exactly when its errno says the port is gone, whatever the
// system's text for the number happens to say.
TEST(LinkFailure, PortErrorsAreLostLinksExactlyWhenThePortIsGone) {
    // Zero is in the list because it stands for end of file on the port, not for success. Adding
    // an errno to the lost-link rule means adding it here too, or the loop below fails on that
    // number.
    const int gone[] = {0, EIO, ENXIO, ENODEV, EPIPE, ECONNRESET, EBADF, EREMOTEIO};
    // Walks the whole Linux errno range, up to 133, so numbers outside the list are checked as
    // well: EIO (5) must give line_lost, EAGAIN (11) port_error.
    for (int errnum = 0; errnum < 134; ++errnum) {
        bool is_gone = std::find(std::begin(gone), std::end(gone), errnum) != std::end(gone);
        auto failure = port_failure(errnum);
        EXPECT_EQ(port_failure_kind(errnum), is_gone ? FailureKind::line_lost : FailureKind::port_error) << errnum;
        EXPECT_EQ(is_link_lost(failure.kind), is_gone) << errnum << ": " << failure.error.full_text();
        // The short message is the same for every errno; what differs from one to the next appears
        // only in full_text.
        EXPECT_EQ(failure.error.message(), "modbus read failed");
    }
    // Errno 0 gets fixed words of its own, since the system's text for it would describe a
    // success.
    EXPECT_EQ(port_failure(0).error.full_text(), "modbus read failed: I/O error: end of file on serial port");
}

}  // namespace
}  // namespace tarvane_embed::modbus
