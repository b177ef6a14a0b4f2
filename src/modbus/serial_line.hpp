#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/error.hpp"

namespace tarvane_embed::modbus {

// The line settings derived from the serial configuration.
struct LineSettings {
    std::uint32_t baud = 0;
    char parity = 'N';  // 'N', 'E' or 'O'
    int data_bits = 8;
    int stop_bits = 1;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// An open file descriptor; closed when the owner goes.
class SerialFd {
public:
    SerialFd() = default;
    explicit SerialFd(int fd) : fd_(fd) {}
    SerialFd(SerialFd&& other) noexcept : fd_(other.release()) {}
    SerialFd& operator=(SerialFd&& other) noexcept;
    ~SerialFd();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens `port` non-blocking as a raw line with `settings`: no flow control, no echo, no line
// discipline. The speed is set through the kernel's arbitrary-rate interface, so any rate the
// driver accepts works (14400, 250000, ...); a rate the driver does not take fails the open.
// Blocks while the device opens: run it on the blocking pool.
Result<SerialFd> open_serial_line(const std::string& port, const LineSettings& settings);

// Discards whatever the line has received and not yet read.
void discard_input(int fd);

// Sleeps on the calling thread until the line has something to read (or reports a hang-up or an
// error, which the read then reports) or `until` has come; true when the line is ready.
bool wait_readable_until(int fd, std::chrono::steady_clock::time_point until);

// How late the calling thread's timed sleeps end: the system's wake-up latency, tens of
// microseconds on a busy or virtual machine, learned from the sleeps themselves. A sleep that
// must not end before its deadline but should end close to it asks to end this much earlier and
// waits out what is left on the clock. The lead follows a low quantile (about the tenth
// percentile) of the lateness observed, so few wake-ups come early, and those wait only briefly;
// it never exceeds `max_lead`, which bounds that wait.
class WakeLead {
public:
    static constexpr std::chrono::nanoseconds max_lead{100'000};

    std::chrono::nanoseconds get() const { return lead_; }

    // One sleep's lateness: how long after the time it asked for it ended.
    void observe(std::chrono::nanoseconds late);

private:
    std::chrono::nanoseconds lead_{0};
};

// Sleeps on the calling thread until `until`, watching the line: whatever arrives meanwhile is
// discarded, so the line is empty when it returns (up to what arrives after). Never returns
// before `until` (unless the line reports trouble), and thanks to `lead` seldom much after it.
// One system call when the line stays silent, against a timer's arm, wait and re-arm and a
// separate discard. A hang-up or error on the line ends the wait early; the next read or write on
// it reports the cause.
void wait_quiet_until(int fd, std::chrono::steady_clock::time_point until, WakeLead& lead);

// The speed the driver reports for the line (the output rate), 0 when it cannot be read.
std::uint32_t line_speed(int fd);

}  // namespace tarvane_embed::modbus
