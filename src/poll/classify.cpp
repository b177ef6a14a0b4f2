#include "poll/classify.hpp"

namespace tarvane_embed::poll {

Classification classify_register(const RegisterReading& reading) {
    if (reading.value) return {ReadingStatus::ok(), reading.value};
    if (!reading.error) return {ReadingStatus::decode_error("unknown"), std::nullopt};
    const std::string& text = *reading.error;
    switch (reading.failure.value_or(FailureKind::framing)) {
        case FailureKind::exception: return {ReadingStatus::modbus_exception(text), std::nullopt};
        case FailureKind::timed_out: return {ReadingStatus::timeout(), std::nullopt};
        // A lost link ends the cycle before its readings are classified; should one come here,
        // it is the line's failure.
        case FailureKind::line_lost:
        case FailureKind::line_never_quiet:
        case FailureKind::stream_broken: return {ReadingStatus::serial_error(text), std::nullopt};
        case FailureKind::crc:
        case FailureKind::framing:
        case FailureKind::other_slave:
        case FailureKind::unsendable:
        case FailureKind::bad_value:
        case FailureKind::port_error: break;
    }
    return {ReadingStatus::decode_error(text), std::nullopt};
}

}  // namespace tarvane_embed::poll
