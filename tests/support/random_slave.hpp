#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <modbus.h>

namespace tarvane_embed::testing {

// A Modbus RTU slave (libmodbus encodes its replies) on a pseudo-terminal that misbehaves at
// random the way cheap field devices do, from a seeded generator, so that a failing run can be
// replayed. It answers every slave id, and every value it sends encodes the slave, the register's
// address and the test's cycle (`value_of`), so a reply taken for another register or another
// cycle shows.
//
// It is single-threaded, as such devices are: each request is answered in full (delays included)
// before the next is looked at, so a request that arrives while it is busy with a slow answer
// waits in its input, as in a UART FIFO, and is answered in turn.
//
// The faults stay inside what a master can cope with: RTU has no transaction ids, so an answer
// that comes later than the master's time-out plus its quiet window after a failure cannot be
// told from the answer to the next request. Late answers therefore come at most 1.7 time-outs
// after the request (the master's quiet window ends after two), with room for the slave's own
// wake-up delay; answers meant to be in time come by 0.7 time-outs; repeated answers and noise
// after a frame follow it without a pause.
class RandomSlave {
public:
    enum class Fault {
        none,
        late_in_time,     // the whole answer after 0.5-0.7 time-outs
        late,             // the whole answer after 1.2-1.7 time-outs
        trickle_in_time,  // byte by byte, the last within 0.5 time-outs
        trickle_late,     // byte by byte, the last after 1.2-1.7 time-outs
        truncated,        // the answer without its last bytes
        bad_crc,
        other_slave,      // a well-formed answer from another of the configured slaves
        garbage_before,   // noise, then the answer
        garbage_after,    // the answer, then noise
        twice,            // the answer twice in a row
        exception,        // an exception reply (codes 1-4)
        silent,
    };
    static const char* name(Fault fault);

    struct Options {
        std::uint64_t seed = 1;
        std::chrono::milliseconds timeout{50};  // the master's time-out the faults are sized by
        double fault_rate = 0.12;               // share of requests answered with a fault
        std::vector<std::uint8_t> slave_ids;     // the configured slaves, for other_slave
        // A request for this (slave, PDU address) starts the next cycle before it is answered, for
        // a slave run as a process of its own, whose master's cycles nobody announces.
        std::optional<std::pair<std::uint8_t, std::uint16_t>> cycle_marker;
        bool keep_exchanges = true;  // false: `exchanges()` stays empty (a long run's observer has them)
    };

    RandomSlave(std::filesystem::path link, Options options);
    ~RandomSlave();
    RandomSlave(const RandomSlave&) = delete;
    RandomSlave& operator=(const RandomSlave&) = delete;

    const std::filesystem::path& path() const { return link_; }

    // The cycle encoded into the values of the requests that arrive from now on.
    void set_cycle(std::uint32_t cycle) { cycle_.store(cycle); }

    static std::uint16_t value_of(std::uint8_t slave, std::uint16_t pdu_address, std::uint32_t cycle) {
        return static_cast<std::uint16_t>((slave & 0x3) << 14 | (pdu_address & 0x3F) << 8 | (cycle & 0xFF));
    }

    // One request as the slave took it, and what it did to the answer.
    struct Exchange {
        std::uint8_t slave;
        std::uint16_t pdu_address;
        std::uint32_t cycle;
        Fault fault;
        std::uint16_t count = 0;
        std::chrono::system_clock::time_point taken{};  // when the whole request was read
    };
    std::vector<Exchange> exchanges() const;

    // Called on the slave's thread with each request as it is taken, before it is answered.
    void on_exchange(std::function<void(const Exchange&)> observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

private:
    void serve();
    void answer(const std::uint8_t* request);
    // Writes `bytes`, one every `spacing` when it is not zero; false when told to stop.
    bool send(const std::vector<std::uint8_t>& bytes, std::chrono::microseconds spacing = {});
    bool pause(std::chrono::microseconds duration);
    std::chrono::microseconds share_of_timeout(double low, double high);

    std::filesystem::path link_;
    Options options_;
    std::mt19937_64 random_;
    int master_ = -1;
    int slave_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int capture_[2] = {-1, -1};  // libmodbus writes its replies here
    modbus_t* context_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    std::atomic<std::uint32_t> cycle_{0};
    mutable std::mutex mutex_;
    std::vector<Exchange> exchanges_;
    std::function<void(const Exchange&)> observer_;
    std::thread thread_;
};

}  // namespace tarvane_embed::testing
