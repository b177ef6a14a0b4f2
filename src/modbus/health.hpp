#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace tarvane_embed::modbus {

// What one slave has done since the agent started: counted by the link at every exchange, kept
// by the poll loop across reopens of the port.
struct SlaveCounters {
    std::uint64_t requests = 0;
    std::uint64_t good_replies = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t crc_errors = 0;
    std::uint64_t framing_errors = 0;
    // Bytes that answered nothing we asked (late replies, another slave's) and were thrown away.
    std::uint64_t discarded_replies = 0;
    std::map<std::uint8_t, std::uint64_t> exceptions;  // by exception code
    // Cycles in a row in which no read of the slave succeeded.
    std::uint64_t consecutive_failed_cycles = 0;
    std::optional<std::chrono::system_clock::time_point> last_good_reply;
    std::chrono::microseconds last_reply_time{0};
    std::chrono::microseconds worst_reply_time{0};
};

}  // namespace tarvane_embed::modbus
