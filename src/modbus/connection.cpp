#include "modbus/connection.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "modbus/decode.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace tarvane_embed::modbus {
namespace {

using Clock = std::chrono::steady_clock;

const log::Logger logger{"tarvane_embed::modbus"};

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Ports with an open still running on the blocking pool. A device whose open never returns holds
// one pool thread; later ticks do not pile further opens of the same port onto the pool, where
// they would take every thread and starve the other ports and the GPS reader.
class OpeningPorts {
public:
    bool claim(const std::string& port) {
        std::lock_guard lock(mutex_);
        return ports_.insert(port).second;
    }
    void release(const std::string& port) {
        std::lock_guard lock(mutex_);
        ports_.erase(port);
    }

private:
    std::mutex mutex_;
    std::set<std::string> ports_;
};

OpeningPorts& opening_ports() {
    static OpeningPorts ports;
    return ports;
}

// Released once the open has returned, or with the job when the pool drops it unrun.
struct OpeningClaim {
    explicit OpeningClaim(std::string claimed) : port(std::move(claimed)) {}
    ~OpeningClaim() { opening_ports().release(port); }
    OpeningClaim(const OpeningClaim&) = delete;
    OpeningClaim& operator=(const OpeningClaim&) = delete;
    std::string port;
};

// Errors with which the operating system reports a port that went away. End of file is what a
// hung-up terminal reads.
bool is_device_gone(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return true;
    if (ec.category() != boost::system::system_category()) return false;
    int errnum = ec.value();
    return errnum == EIO || errnum == ENXIO || errnum == ENODEV || errnum == EPIPE || errnum == ECONNRESET ||
           errnum == EBADF;
}

Error port_failure(const boost::system::error_code& ec) {
    if (is_device_gone(ec)) {
        std::string cause = ec == asio::error::eof ? "end of file on serial port" : errno_text(ec.value());
        return Error("I/O error: " + cause).context("modbus read failed");
    }
    return Error(ec.message()).context("modbus read failed");
}

// The time `characters` bytes of 11 bits take on the wire.
std::chrono::microseconds transmit_time(std::size_t characters, std::uint32_t baud) {
    std::uint64_t b = baud <= 1 ? 1 : baud;
    return std::chrono::microseconds(characters * 11 * 1'000'000 / b);
}

// now + duration, or the end of time when that does not fit.
Clock::time_point deadline_after(Clock::duration duration) {
    auto now = Clock::now();
    if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + duration;
}

Clock::duration milliseconds_or_forever(std::uint64_t ms) {
    using Ms = std::chrono::milliseconds;
    // Leaves room for the request's own time on the wire.
    if (ms >= static_cast<std::uint64_t>(std::chrono::duration_cast<Ms>(Clock::duration::max()).count() / 2)) {
        return Clock::duration::max();
    }
    return Ms(ms);
}

// The received words as the log shows them: "[1, 2]".
std::string raw_words(const std::vector<std::uint16_t>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format_int(words[i]).c_str();
    }
    out += ']';
    return out;
}

}  // namespace

LineSettings line_settings(const config::SerialConfig& serial) {
    LineSettings out;
    out.baud = serial.baud_rate;
    out.data_bits = serial.data_bits >= 5 && serial.data_bits <= 7 ? serial.data_bits : 8;
    out.stop_bits = serial.stop_bits == 2 ? 2 : 1;
    out.parity = serial.parity == "odd" ? 'O' : serial.parity == "even" ? 'E' : 'N';
    return out;
}

std::chrono::microseconds inter_frame_gap(std::uint32_t baud) {
    std::uint64_t b = baud <= 1 ? 1 : baud;
    std::uint64_t t = 38'500'000 / b;
    return std::chrono::microseconds(t > 1750 ? t : 1750);
}

bool is_link_lost(const Error& failure) {
    return failure.mentions("I/O") || failure.mentions("Broken pipe") || failure.mentions("No such device");
}

ModbusConnection::ModbusConnection(asio::posix::stream_descriptor port, const config::SerialConfig& serial)
    : port_(std::move(port)),
      timer_(port_.get_executor()),
      deadline_(std::make_shared<Deadline>(port_.get_executor())),
      quiet_since_(Clock::now()),
      timeout_ms_(serial.timeout_ms),
      inter_frame_gap_(inter_frame_gap(serial.baud_rate)),
      request_time_(transmit_time(request_size, serial.baud_rate)),
      baud_(serial.baud_rate),
      byte_order_(serial.byte_order) {}

ModbusConnection::~ModbusConnection() {
    if (!deadline_) return;  // moved from
    std::lock_guard lock(deadline_->mutex);
    deadline_->port = nullptr;
    deadline_->timer.cancel();
}

asio::awaitable<Result<ModbusConnection>> ModbusConnection::connect(const config::SerialConfig& serial,
                                                                    asio::any_io_executor blocking_pool,
                                                                    LinkOptions options) {
    logger.info("opening serial port",
                {{"port", serial.port}, {"baud", serial.baud_rate}, {"timeout_ms", serial.timeout_ms}});
    if (!opening_ports().claim(serial.port)) {
        co_return err("serial open timed out",
                      Error(fmt::format("an earlier open of {} has not returned", serial.port)));
    }
    // The lambda is a named local: gcc 12 mishandles temporaries with destructors inside a
    // co_await expression.
    auto open_port = [claim = std::make_shared<OpeningClaim>(serial.port), settings = line_settings(serial),
                      open_line = options.open_line]() mutable {
        auto opened = open_line(claim->port, settings);
        // Released before the result is handed over, so the next open may start at once.
        claim.reset();
        return opened;
    };
    auto opened = co_await runtime::run_blocking(blocking_pool, std::move(open_port), options.open_limit);

    if (!opened) {
        const auto& failure = opened.error();
        if (failure.kind == runtime::BlockingFailure::Kind::timed_out) {
            co_return err("serial open timed out", Error(failure.what));
        }
        co_return err("serial open task panicked", Error(failure.what));
    }
    if (!*opened) co_return err("failed to open serial port", std::move(opened->error()));

    asio::posix::stream_descriptor port(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    port.assign((*opened)->get(), ec);
    if (ec) co_return err("failed to open serial port", Error(ec.message()));
    (*opened)->release();
    // Requests and replies are tried at once and waited for only when the line is not ready.
    port.non_blocking(true, ec);
    if (ec) co_return err("failed to open serial port", Error(ec.message()));

    logger.info("serial port opened");
    ModbusConnection connection(std::move(port), serial);
    logger.info("modbus RTU inter-frame gap",
                {{"baud", serial.baud_rate}, {"inter_frame_gap_us", connection.inter_frame_gap_.count()}});
    co_return connection;
}

asio::awaitable<Result<std::vector<RegisterReading>>> ModbusConnection::read_slave(const config::SlaveConfig& slave) {
    logger.info("read slave", {{"slave_id", slave.id}, {"name", slave.name}, {"regs", slave.registers.size()}});
    // The first request of a slave gets the whole gap, as if the line had just gone quiet.
    quiet_since_ = Clock::now();
    slave_ = slave.id;
    slave_refused_ = unsendable_slave_id(slave.id);
    std::vector<RegisterReading> readings;
    readings.reserve(slave.registers.size());
    for (const auto& reg : slave.registers) {
        auto reading = co_await read_register(reg);
        if (reading) {
            readings.push_back(std::move(*reading));
            continue;
        }
        if (is_link_lost(reading.error())) co_return std::unexpected(std::move(reading.error()));
        logger.warn("register read failed",
                    {{"slave_id", slave.id}, {"address", reg.address}, {"error", reading.error()}});
        readings.push_back(RegisterReading{reg.name, reg.address, reg.data_type, std::nullopt,
                                           reading.error().message()});
    }
    co_return readings;
}

asio::awaitable<Result<RegisterReading>> ModbusConnection::read_register(const config::RegisterConfig& reg) {
    if (!silent_interval_here()) co_await silent_interval();

    auto count = static_cast<std::uint16_t>(register_count(reg.data_type));
    std::uint16_t pdu = pdu_address(reg.address);
    logger.info("read register", {{"name", reg.name},
                                  {"address", reg.address},
                                  {"pdu_address", pdu},
                                  {"count", count},
                                  {"timeout_ms", timeout_ms_}});
    if (slave_refused_) co_return err("modbus read failed", Error(*slave_refused_));
    // A zero time-out answers before anything is sent, so no late reply is left on the line.
    if (timeout_ms_ == 0) co_return err("modbus read timed out");

    auto words = co_await transact(pdu, count);
    if (!words) {
        // Whatever the slave still sends of a late or broken reply must not be taken for the
        // next request's: let the line fall silent for one more gap and drop what came.
        if (!is_link_lost(words.error())) {
            quiet_since_ = Clock::now();
            if (!silent_interval_here()) co_await silent_interval();
            quiet_since_ = Clock::now();
        }
        co_return std::unexpected(std::move(words.error()));
    }

    logger.info("register response", {{"address", reg.address},
                                      {"pdu_address", pdu},
                                      {"count", count},
                                      {"raw", raw_words(*words)}});
    auto value = decode_value(*words, reg.data_type, byte_order_);
    if (!value) co_return err("modbus read failed", std::move(value.error()));
    co_return RegisterReading{reg.name, reg.address, reg.data_type, *value, std::nullopt};
}

bool ModbusConnection::silent_interval_here() {
    if (inter_frame_gap_ > inline_wait_limit) return false;
    wait_quiet_until(port_.native_handle(), quiet_since_ + inter_frame_gap_, wake_lead_);
    return true;
}

asio::awaitable<void> ModbusConnection::silent_interval() {
    // The gap runs from the last byte on the line, so the time spent on the reply itself (the
    // log lines, decoding) is part of it rather than added to it.
    timer_.expires_at(quiet_since_ + inter_frame_gap_);
    co_await timer_.async_wait(tuple_awaitable);
    // Anything that arrived since the last reply (a late answer, line noise) is not ours.
    discard_input(port_.native_handle());
}

asio::awaitable<Result<std::vector<std::uint16_t>>> ModbusConnection::transact(std::uint16_t pdu,
                                                                                std::uint16_t count) {
    if (deadline_armed_) disarm_deadline();  // left armed by an exchange that did not finish
    auto request = encode_read_request(slave_, pdu, count);
    // The time-out runs from the end of the request: the deadline also covers the request's own
    // time on the wire.
    auto limit = milliseconds_or_forever(timeout_ms_);
    auto deadline = deadline_after(limit == Clock::duration::max() ? limit : limit + request_time_);
    Result<std::size_t> received = 0;
    auto sent = co_await send(request, deadline);
    if (sent) {
        received = co_await receive(count, deadline);
    } else {
        received = std::unexpected(std::move(sent.error()));
    }
    if (deadline_armed_) disarm_deadline();
    quiet_since_ = Clock::now();
    if (!received) co_return std::unexpected(std::move(received.error()));

    auto reply = decode_reply(std::span(reply_.data(), *received), slave_, count);
    if (auto* registers = std::get_if<Registers>(&reply)) co_return std::move(registers->words);
    if (auto* exception = std::get_if<ExceptionReply>(&reply)) {
        co_return err("modbus exception response", Error(exception_text(exception->code)));
    }
    co_return err("modbus read failed", Error(std::get<BadFrame>(reply).what));
}

asio::awaitable<Result<void>> ModbusConnection::send(std::span<const std::uint8_t> request, Clock::time_point deadline) {
    boost::system::error_code ec;
    std::size_t written = port_.write_some(asio::buffer(request.data(), request.size()), ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec) co_return std::unexpected(port_failure(ec));
    if (written == request.size()) co_return Result<void>{};

    // The driver's output buffer is full: wait for room, within the request's deadline.
    arm_deadline(deadline);
    auto rest = asio::buffer(request.data() + written, request.size() - written);
    auto [write_ec, ignored] = co_await asio::async_write(port_, rest, tuple_awaitable);
    if (deadline_->expired) co_return err("modbus read timed out");
    if (write_ec) co_return std::unexpected(port_failure(write_ec));
    co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> ModbusConnection::receive(std::uint16_t count, Clock::time_point deadline) {
    // A prompt reply is waited for on this thread; one that takes longer is waited for through
    // the executor, so the thread is never held longer than `inline_wait_limit` at a time. On a
    // line too slow to bring even a timely reply within that, the executor's wait comes at once.
    constexpr std::size_t reply_overhead = 5;  // address, function, byte count, CRC
    auto on_the_wire = request_time_ + transmit_time(reply_overhead + 2 * std::size_t{count}, baud_);
    auto inline_until = on_the_wire < inline_wait_limit ? std::min(Clock::now() + inline_wait_limit, deadline)
                                                        : Clock::time_point::min();
    std::size_t received = 0;
    for (;;) {
        // Wait until the line has something, then take all of it in one read. (An attempt to read
        // before waiting would find nothing: the reply takes its time on the wire.) Bytes that
        // come while no one waits are not lost: they raise the next wake-up, or that read takes
        // them.
        auto now = Clock::now();
        if (!deadline_armed_ && now < inline_until) {
            if (!wait_readable_until(port_.native_handle(), inline_until)) continue;
        } else if (!deadline_armed_ && now >= deadline) {
            co_return err("modbus read timed out");
        } else {
            if (!deadline_armed_) arm_deadline(deadline);
            auto [wait_ec] = co_await port_.async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable);
            if (deadline_->expired) co_return err("modbus read timed out");
            if (wait_ec) co_return std::unexpected(port_failure(wait_ec));
        }
        boost::system::error_code ec;
        std::size_t got = port_.read_some(asio::buffer(reply_.data() + received, reply_.size() - received), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Woken with nothing to read (an error condition the read does not report): the
            // executor's wait takes over rather than this thread polling again at once.
            inline_until = Clock::time_point::min();
            continue;
        }
        if (ec) co_return std::unexpected(port_failure(ec));
        received += got;
        auto verdict = reply_length(std::span(reply_.data(), received), slave_, count);
        if (auto* bad = std::get_if<BadFrame>(&verdict)) co_return err("modbus read failed", Error(bad->what));
        // Bytes after the frame are not ours (the next request discards them).
        if (auto* known = std::get_if<FrameLength>(&verdict); known && received >= known->bytes) {
            co_return known->bytes;
        }
    }
}

void ModbusConnection::arm_deadline(Clock::time_point deadline) {
    deadline_armed_ = true;
    std::lock_guard lock(deadline_->mutex);
    deadline_->expired = false;
    deadline_->at = deadline;
    deadline_->port = &port_;
    if (deadline == Clock::time_point::max()) return;  // no limit
    // A wait still pending from an earlier exchange ends no later than this deadline (deadlines
    // only move forward); when it fires it moves on to this one.
    if (deadline_->waiting && deadline_->timer.expiry() <= deadline) return;
    watch(deadline_);
}

void ModbusConnection::watch(const std::shared_ptr<Deadline>& deadline) {
    // Called with the deadline's mutex held.
    deadline->waiting = true;
    deadline->timer.expires_at(deadline->at);
    deadline->timer.async_wait([state = deadline, wait = ++deadline->wait](const boost::system::error_code& ec) {
        std::lock_guard lock(state->mutex);
        if (wait != state->wait) return;
        state->waiting = false;
        // Cancelled (the connection is gone), or no exchange runs: the next exchange arms it again.
        if (ec || state->port == nullptr || state->at == Clock::time_point::max()) return;
        if (Clock::now() < state->at) {
            watch(state);  // armed for an exchange that ended in time; the running one ends later
            return;
        }
        state->expired = true;
        boost::system::error_code ignored;
        state->port->cancel(ignored);
    });
}

void ModbusConnection::disarm_deadline() {
    deadline_armed_ = false;
    std::lock_guard lock(deadline_->mutex);
    deadline_->port = nullptr;
    deadline_->at = Clock::time_point::max();
}

}  // namespace tarvane_embed::modbus
