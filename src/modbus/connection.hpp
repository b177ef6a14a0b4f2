#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/config.hpp"
#include "modbus/rtu.hpp"
#include "modbus/serial_line.hpp"
#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::modbus {

namespace asio = boost::asio;

LineSettings line_settings(const config::SerialConfig& serial);

// 3.5 character times of 11 bits at `baud`, at least 1750 us.
std::chrono::microseconds inter_frame_gap(std::uint32_t baud);

// The 0-based protocol address of a 1-based configured register number (0 stays 0).
constexpr std::uint16_t pdu_address(std::uint16_t configured) { return configured == 0 ? 0 : configured - 1; }

// True when a read failure means the serial link itself is gone.
bool is_link_lost(const Error& failure);

// How the link opens its port. Tests shorten the limit, and stand in for a device whose open
// never returns.
struct LinkOptions {
    std::chrono::steady_clock::duration open_limit = std::chrono::seconds(2);
    std::function<Result<SerialFd>(const std::string& port, const LineSettings& settings)> open_line =
        open_serial_line;
};

// A Modbus RTU master on one serial port. Owned by the poll loop; dropping it closes the port.
// Requests and replies go through the non-blocking port on the caller's own executor, which must
// be a single-threaded context of its own, as the poll loop's: short waits (a fast line's gap, a
// prompt reply; `inline_wait_limit` at most each) are slept on that thread itself, and a slave
// that answers promptly is read without the task giving the thread up. Only the open runs on the
// blocking pool.
class ModbusConnection {
public:
    static asio::awaitable<Result<ModbusConnection>> connect(const config::SerialConfig& serial,
                                                             asio::any_io_executor blocking_pool,
                                                             LinkOptions options = {});

    // Every register of `slave`, in order; an error means the link is lost.
    asio::awaitable<Result<std::vector<RegisterReading>>> read_slave(const config::SlaveConfig& slave);

    // One Read Holding Registers request to the current slave, preceded by the inter-frame gap.
    asio::awaitable<Result<RegisterReading>> read_register(const config::RegisterConfig& reg);

    std::chrono::microseconds gap() const { return inter_frame_gap_; }

    // Short waits (a gap of a fast line, a prompt reply) are slept on the calling thread: one
    // system call each, where a wait through the executor costs a timer's arm and re-arm or a
    // descriptor's re-arm besides the wait, and the executor's own work around them. Longer
    // waits go through the executor, so the thread is never held longer than this at a time.
    static constexpr std::chrono::milliseconds inline_wait_limit{20};

    ModbusConnection(ModbusConnection&&) noexcept = default;
    ModbusConnection& operator=(ModbusConnection&&) = delete;
    ~ModbusConnection();

private:
    ModbusConnection(asio::posix::stream_descriptor port, const config::SerialConfig& serial);

    // Waits until the line has been quiet for the inter-frame gap and discards what arrived
    // meanwhile: on this thread when the gap is short (true), otherwise not at all (false), and
    // the caller awaits `silent_interval`, which waits through the executor's timer.
    bool silent_interval_here();
    asio::awaitable<void> silent_interval();
    asio::awaitable<Result<std::vector<std::uint16_t>>> transact(std::uint16_t pdu, std::uint16_t count);
    asio::awaitable<Result<void>> send(std::span<const std::uint8_t> request,
                                       std::chrono::steady_clock::time_point deadline);
    asio::awaitable<Result<std::size_t>> receive(std::uint16_t count, std::chrono::steady_clock::time_point deadline);
    void arm_deadline(std::chrono::steady_clock::time_point deadline);
    void disarm_deadline();

    // The response deadline of the exchange in progress and the timer that watches it. Deadlines
    // only move forward, so the timer is re-armed only when it fires before the deadline it now
    // guards: an exchange that ends in time costs no timer operation. Shared with the timer's
    // handler, which may run after the exchange (or the connection) is gone: the port is
    // reachable only while an exchange runs. Guarded by `mutex`: on a context run by several
    // threads the handler may run beside the task.
    struct Deadline {
        explicit Deadline(const asio::any_io_executor& executor) : timer(executor) {}
        std::mutex mutex;
        asio::steady_timer timer;
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
        asio::posix::stream_descriptor* port = nullptr;
        std::uint64_t wait = 0;  // the timer's current wait; an older one's handler does nothing
        bool waiting = false;
        std::atomic<bool> expired = false;
    };
    static void watch(const std::shared_ptr<Deadline>& deadline);

    asio::posix::stream_descriptor port_;
    asio::steady_timer timer_;
    std::shared_ptr<Deadline> deadline_;
    bool deadline_armed_ = false;  // the exchange in progress waits through the executor
    std::chrono::steady_clock::time_point quiet_since_;
    WakeLead wake_lead_;  // for the gaps slept on this thread
    std::uint8_t slave_ = 1;
    std::optional<std::string> slave_refused_;
    std::uint64_t timeout_ms_;
    std::chrono::microseconds inter_frame_gap_;
    std::chrono::microseconds request_time_;
    std::uint32_t baud_;
    ByteOrder byte_order_;
    std::array<std::uint8_t, max_reply_size> reply_{};
};

}  // namespace tarvane_embed::modbus
