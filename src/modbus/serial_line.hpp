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

// What ended a wait on the line.
enum class LineEvent {
    ready,    // the line has input (or room for output)
    trouble,  // a hang-up or an error, which the next read or write reports
    time_up,
};

// Sleeps on the calling thread until the line is ready for `events` (POLLIN or POLLOUT), reports
// trouble, or `until` has come (time_point::max(): no limit). Resumed after signals.
LineEvent wait_line(int fd, short events, std::chrono::steady_clock::time_point until);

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

// The speed the driver reports for the line (the output rate), 0 when it cannot be read.
std::uint32_t line_speed(int fd);
// Whether the system takes the termios2 requests on `fd` (user-mode emulators may refuse them).
bool termios2_supported(int fd);

}  // namespace tarvane_embed::modbus
