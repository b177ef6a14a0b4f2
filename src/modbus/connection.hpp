#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "modbus/failure.hpp"
#include "modbus/health.hpp"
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

// The longest one register's read can take on a line with these settings: the quiet window of a
// failure before it (as long as the line keeps sending, up to its limit), the gap, the request and
// the time-out. time_point::max()'s duration when the time-out does not fit.
std::chrono::steady_clock::duration worst_register_time(const config::SerialConfig& serial);

// How the link opens its port. Tests shorten the limit, and stand in for a device whose open
// never returns.
struct LinkOptions {
    std::chrono::steady_clock::duration open_limit = std::chrono::seconds(2);
    std::function<Result<SerialFd>(const std::string& port, const LineSettings& settings)> open_line =
        open_serial_line;
};

// How a network link connects and keeps its connection. Tests shorten the limit.
struct NetworkOptions {
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(3);
    // TCP keepalive: a connection whose far end has gone without a word (a device server that lost
    // power) is found dead after idle + probes x interval even while nothing is asked of it.
    std::chrono::seconds keepalive_idle{10};
    std::chrono::seconds keepalive_interval{5};
    int keepalive_probes = 3;
};

// A Modbus master on one link: the serial port, or a TCP connection to a Modbus TCP server or to
// a device server that passes RTU frames. Owned by the poll loop; dropping it closes the port or
// the connection.
//
// Over TCP the link keeps one request in flight at a time. Modbus TCP replies are told apart by
// their transaction id: a reply is taken only when it carries the id and the unit of the request
// in flight; any other frame (a late answer to a request the link gave up on, another unit's) is
// thrown away and counted, and the link goes on waiting within the same time-out. A byte stream
// whose header no frame can have cannot be followed any further: the read fails as a lost link
// (`stream_broken`), so the connection is closed and opened again on the next tick. RTU frames
// over TCP keep the serial rules below, without the gap (the device server makes the silence on
// its wire): the drain after a failure still keeps a late reply from answering the next request.
//
// RTU frames carry no transaction id: a reply is known to answer our request only because nothing
// else was on the line when the request went out. The link keeps three rules, all in
// `wait_for_silence`, which every request passes through:
//  (a) a request goes out only after the line has been silent for the inter-frame gap since the
//      last byte seen on it, ours or the slave's;
//  (b) after a failed exchange (time-out, CRC, framing, another slave, a broken line) or stray
//      bytes (after a reply, or while the link waited for silence), the next request waits until
//      the line has been silent for a whole response window (`serial.timeout_ms`, at most
//      `max_drain_window`), restarted by every byte that arrives: whatever a slow or busy slave
//      still sends of an answer the link gave up on dies out unread;
//  (c) that drain is bounded by `drain_windows` windows: a line that never falls silent fails the
//      read as a lost link ("I/O error: ..."), so the poll loop reopens the port on its next tick.
// A reply that comes later than the time-out plus a whole quiet window cannot be told from the
// answer to the next request; no master can tell it without transaction ids.
//
// Threading: one thread at a time, the caller's. Every wait is a `ppoll` on the port on that
// thread (`wait`), so the link needs no executor, timer or lock: the poll loop runs on a
// single-threaded loop of its own that has nothing else to do while a slave is read, and the bus
// allows one exchange at a time anyway. Only the open runs elsewhere, on the blocking pool.
class ModbusConnection {
public:
    // A failed exchange's quiet window is the time-out, but never longer than this.
    static constexpr std::chrono::seconds max_drain_window{10};
    // The drain after a failure gives up after this many quiet windows.
    static constexpr int drain_windows = 4;

    static asio::awaitable<Result<ModbusConnection>> connect(const config::SerialConfig& serial,
                                                             asio::any_io_executor blocking_pool,
                                                             LinkOptions options = {});

    // Connects to `link` within the options' limit, on the calling thread (name resolution
    // included): the link's own thread, never the poll loop's. Requests time out after
    // `serial.timeout_ms`; 32-bit values are decoded with `serial.byte_order`.
    static Result<ModbusConnection> connect_network(const config::NetworkLink& link, const config::SerialConfig& serial,
                                                    NetworkOptions options = {});

    // Every register of `slave`, in order; an error means the link is lost. `on_exchange` runs
    // after each register's read, whatever its outcome: the caller's sign of progress. Each
    // exchange is counted in `counters` when given.
    LinkResult<std::vector<RegisterReading>> read_slave(const config::SlaveConfig& slave,
                                                        const std::function<void()>& on_exchange = {},
                                                        SlaveCounters* counters = nullptr);

    // One read request (holding or input registers, as the register says) to the current slave.
    LinkResult<RegisterReading> read_register(const config::RegisterConfig& reg);

    // Whether the far end of a network link has closed the connection (a server that drops idle
    // connections), seen without waiting; bytes still to be read do not count as closed.
    bool closed_by_peer() const;

    std::chrono::microseconds gap() const { return inter_frame_gap_; }
    // How long the line must be silent after a failure before the next request.
    std::chrono::steady_clock::duration drain_window() const { return drain_window_; }

    ModbusConnection(ModbusConnection&&) noexcept = default;
    ModbusConnection& operator=(ModbusConnection&&) = delete;
    ~ModbusConnection() = default;

private:
    enum class Framing { rtu, mbap };

    ModbusConnection(SerialFd port, const config::SerialConfig& serial);
    ModbusConnection(SerialFd socket, const config::NetworkLink& link, const config::SerialConfig& serial);

    LinkResult<std::vector<std::uint16_t>> transact_mbap(std::uint16_t pdu, std::uint16_t count, std::uint8_t function);
    // The size of the PDU of the reply to the request in flight, copied to `reply_`.
    LinkResult<std::size_t> receive_mbap(std::chrono::steady_clock::time_point deadline);
    // A checked reply as the words it carries, or its failure; counted.
    LinkResult<std::vector<std::uint16_t>> take_reply(Reply reply, std::chrono::steady_clock::time_point started);
    // What the end of the input means on this link.
    LinkError end_of_input() const;
    ssize_t write_some(std::span<const std::uint8_t> bytes);

    // Rules (a) to (c): returns once the request may go out, or the failure that stops it.
    LinkResult<void> wait_for_silence();
    void count_failure(FailureKind kind);
    LinkResult<std::vector<std::uint16_t>> transact(std::uint16_t pdu, std::uint16_t count, std::uint8_t function);
    // Registers [first, last) of `slave` in one request; a reading for each, in order, or the
    // failure of the link.
    LinkResult<void> read_block(const config::SlaveConfig& slave, std::size_t first, std::size_t last,
                            std::vector<RegisterReading>& readings, const std::function<void()>& on_exchange);
    // A failed read of `reg` as its reading, said in the log; an error when the link is lost.
    LinkResult<void> record_failure(const config::SlaveConfig& slave, const config::RegisterConfig& reg,
                                    LinkError failure, std::vector<RegisterReading>& readings);

    LinkResult<void> send(std::span<const std::uint8_t> request, std::chrono::steady_clock::time_point deadline);
    LinkResult<std::size_t> receive(std::uint16_t count, std::uint8_t function, std::chrono::steady_clock::time_point deadline);
    // The link's one way of waiting on the line.
    LineEvent wait(short events, std::chrono::steady_clock::time_point until);

    SerialFd port_;
    // When the line was last seen busy: the last byte received, or the end of the last exchange.
    std::chrono::steady_clock::time_point quiet_since_;
    // False after a failed exchange or stray bytes: rule (b) applies to the next request.
    bool line_clean_ = true;
    std::uint8_t slave_ = 1;
    SlaveCounters* counters_ = nullptr;  // the current slave's, during read_slave
    // Whether the last failed exchange was an exception reply (the slave answered, and refused).
    bool refused_ = false;
    std::optional<std::string> slave_refused_;
    std::uint64_t timeout_ms_;
    std::chrono::microseconds inter_frame_gap_;
    std::chrono::steady_clock::duration drain_window_;
    std::chrono::microseconds request_time_;
    WakeLead wake_lead_;
    ByteOrder byte_order_;
    std::array<std::uint8_t, max_reply_size> reply_{};
    Framing framing_ = Framing::rtu;
    bool network_ = false;
    std::uint16_t transaction_ = 0;
    // What a Modbus TCP server has sent and the link has not taken yet: a frame is taken whole,
    // so the rest of one cut by a time-out is still here when the next request waits.
    std::array<std::uint8_t, 2 * max_mbap_frame> stream_{};
    std::size_t stream_size_ = 0;
};

}  // namespace tarvane_embed::modbus
