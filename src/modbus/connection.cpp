#include "modbus/connection.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modbus/decode.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace tarvane_embed::modbus {
namespace {

const log::Logger logger{"tarvane_embed::modbus"};

constexpr auto open_limit = std::chrono::seconds(2);

struct OpenFailure {
    int errnum;
};

struct ReadOutcome {
    int rc = 0;
    int errnum = 0;
    std::array<std::uint16_t, 2> words{};
};

bool is_exception_errno(int errnum) {
    return errnum > MODBUS_ENOBASE && errnum <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET;
}

// Errors with which the operating system reports a port that went away. End of file is what a
// hung-up terminal reads; libmodbus reports it as ECONNRESET.
bool is_device_gone_errno(int errnum) {
    return errnum == EIO || errnum == ENXIO || errnum == ENODEV || errnum == EPIPE || errnum == ECONNRESET ||
           errnum == EBADF;
}

Error read_failure(int errnum) {
    if (errnum == ETIMEDOUT) return Error("modbus read timed out");
    if (is_exception_errno(errnum)) {
        return Error(fmt::format("exception code {}: {}", errnum - MODBUS_ENOBASE, modbus_strerror(errnum)))
            .context("modbus exception response");
    }
    if (is_device_gone_errno(errnum)) {
        std::string cause = errnum == ECONNRESET ? "end of file on serial port" : errno_text(errnum);
        return Error("I/O error: " + cause).context("modbus read failed");
    }
    return Error(modbus_strerror(errnum)).context("modbus read failed");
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

ModbusConnection::ModbusConnection(ModbusHandle context, asio::any_io_executor pool,
                                   const config::SerialConfig& serial)
    : context_(std::move(context)),
      pool_(std::move(pool)),
      timeout_ms_(serial.timeout_ms),
      inter_frame_gap_(inter_frame_gap(serial.baud_rate)),
      byte_order_(serial.byte_order) {}

asio::awaitable<Result<ModbusConnection>> ModbusConnection::connect(const config::SerialConfig& serial,
                                                                    asio::any_io_executor blocking_pool) {
    logger.info("opening serial port",
                {{"port", serial.port}, {"baud", serial.baud_rate}, {"timeout_ms", serial.timeout_ms}});
    auto settings = line_settings(serial);
    auto timeout_ms = serial.timeout_ms;
    // The lambda is a named local: gcc 12 mishandles temporaries with destructors inside a
    // co_await expression.
    auto open_port = [port = serial.port, settings, timeout_ms]() -> std::expected<ModbusHandle, OpenFailure> {
            // libmodbus refuses a zero rate; an unknown rate falls back to its default line speed.
            int baud = settings.baud == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(settings.baud, INT32_MAX));
            ModbusHandle context(modbus_new_rtu(port.c_str(), baud, settings.parity, settings.data_bits,
                                                settings.stop_bits));
            if (!context) return std::unexpected(OpenFailure{errno});
            if (timeout_ms > 0) {
                std::uint64_t seconds = std::min<std::uint64_t>(timeout_ms / 1000, std::numeric_limits<std::uint32_t>::max());
                modbus_set_response_timeout(context.get(), static_cast<std::uint32_t>(seconds),
                                            static_cast<std::uint32_t>((timeout_ms % 1000) * 1000));
            }
            modbus_set_error_recovery(context.get(), MODBUS_ERROR_RECOVERY_NONE);
            if (modbus_connect(context.get()) != 0) return std::unexpected(OpenFailure{errno});
            modbus_set_slave(context.get(), 1);
            return context;
        };
    auto opened = co_await runtime::run_blocking(blocking_pool, std::move(open_port), open_limit);

    if (!opened) {
        const auto& failure = opened.error();
        if (failure.kind == runtime::BlockingFailure::Kind::timed_out) {
            co_return err("serial open timed out", Error(failure.what));
        }
        co_return err("serial open task panicked", Error(failure.what));
    }
    if (!*opened) co_return err("failed to open serial port", Error(errno_text(opened->error().errnum)));

    logger.info("serial port opened");
    ModbusConnection connection(std::move(**opened), std::move(blocking_pool), serial);
    logger.info("modbus RTU inter-frame gap",
                {{"baud", serial.baud_rate}, {"inter_frame_gap_us", connection.inter_frame_gap_.count()}});
    co_return connection;
}

asio::awaitable<Result<std::vector<RegisterReading>>> ModbusConnection::read_slave(const config::SlaveConfig& slave) {
    logger.info("read slave", {{"slave_id", slave.id}, {"name", slave.name}, {"regs", slave.registers.size()}});
    modbus_set_slave(context_.get(), slave.id);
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
    asio::steady_timer gap(co_await asio::this_coro::executor, inter_frame_gap_);
    co_await gap.async_wait(asio::use_awaitable);

    int count = register_count(reg.data_type);
    std::uint16_t pdu = pdu_address(reg.address);
    logger.info("read register", {{"name", reg.name},
                                  {"address", reg.address},
                                  {"pdu_address", pdu},
                                  {"count", count},
                                  {"timeout_ms", timeout_ms_}});
    // libmodbus cannot wait zero time; a zero time-out answers before anything is sent, so no
    // late response is left on the line for the next request.
    if (timeout_ms_ == 0) co_return err("modbus read timed out");

    auto outcome = co_await runtime::run_blocking(pool_, [context = context_.get(), pdu, count] {
        ReadOutcome out;
        out.rc = modbus_read_registers(context, pdu, count, out.words.data());
        out.errnum = out.rc < 0 ? errno : 0;
        return out;
    });
    if (!outcome) co_return err("modbus read failed", Error(outcome.error().what));
    if (outcome->rc < 0) co_return std::unexpected(read_failure(outcome->errnum));

    std::span<const std::uint16_t> words(outcome->words.data(), static_cast<std::size_t>(outcome->rc));
    logger.info("register response", {{"address", reg.address},
                                      {"pdu_address", pdu},
                                      {"count", count},
                                      {"raw", fmt::format("[{}]", fmt::join(words, ", "))}});
    auto value = decode_value(words, reg.data_type, byte_order_);
    if (!value) co_return err("modbus read failed", std::move(value.error()));
    co_return RegisterReading{reg.name, reg.address, reg.data_type, *value, std::nullopt};
}

}  // namespace tarvane_embed::modbus
