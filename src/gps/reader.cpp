#include "gps/reader.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gps/nmea.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/utf8.hpp"

namespace tarvane_embed::gps {

struct FixCell {
    mutable std::mutex mutex;
    std::optional<GpsFix> fix;
    std::chrono::steady_clock::time_point fixed_at{};
};

namespace {

const log::Logger logger{"tarvane_embed::gps"};


struct Line {
    std::string text;
};
struct EndOfInput {};
struct ReadError {
    std::string what;
};
using ReadOutcome = std::variant<Line, EndOfInput, ReadError>;

// Splits what the port delivers into lines through one 8 KiB buffer. A line may not outgrow the
// buffer: a receiver that never sends a line feed would otherwise make it grow without bound.
// An overlong line is dropped, and reading resumes after its line feed.
class LineReader {
public:
    explicit LineReader(asio::serial_port& port) : port_(port) {}

    // The next line with its line feed, or the partial line before the end of input.
    asio::awaitable<ReadOutcome> read_line() {
        std::string line;
        bool overlong = false;
        for (;;) {
            // Refills once the buffer is used up. Bytes after a line feed stay for the next call:
            // if a read brings five bytes and the third is the feed, three are returned and begin_
            // stays at 3 with end_ at 5. One LineReader therefore has to serve an open port
            // throughout.
            if (begin_ == end_) {
                auto [ec, n] = co_await port_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::eof || (!ec && n == 0)) {
                    if (!line.empty()) break;
                    co_return EndOfInput{};
                }
                if (ec) co_return ReadError{ec.message()};
                begin_ = 0;
                end_ = n;
            }
            const char* start = buffer_.data() + begin_;
            const void* feed = std::memchr(start, '\n', end_ - begin_);
            std::size_t take = feed != nullptr ? static_cast<const char*>(feed) - start + 1 : end_ - begin_;
            // Checked before appending, so the line never passes the limit. With 8192 bytes, 8000
            // gathered plus 192 still fit, while 193 more drop the line.
            if (!overlong && line.size() + take > max_line_bytes) {
                overlong = true;
                line.clear();
                logger.warn("gps serial line too long, discarding until next line feed",
                            {{"max_bytes", max_line_bytes}});
            }
            if (!overlong) line.append(start, take);
            begin_ += take;
            if (feed == nullptr) continue;
            if (!overlong) break;
            overlong = false;
        }
        // Checked on the whole line, since a multi-byte character can be split between two reads.
        // A failure counts as a read error, so read_fixes returns and the port is reopened after
        // the delay.
        if (!is_valid_utf8(line)) co_return ReadError{"line is not valid UTF-8"};
        co_return Line{std::move(line)};
    }

private:
    asio::serial_port& port_;
    std::array<char, max_line_bytes> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

asio::awaitable<void> pause(std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // as_tuple hands a cancelled wait back as an error code, ignored here, rather than throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void store(FixCell& cell, const GpsFix& fix) {
    std::lock_guard lock(cell.mutex);
    cell.fix = fix;
    cell.fixed_at = std::chrono::steady_clock::now();
}

// Reads lines into the cell until the port fails or ends, and logs how it ended.
asio::awaitable<void> read_fixes(asio::serial_port& port, FixCell& cell) {
    LineReader reader(port);
    for (;;) {
        auto outcome = co_await reader.read_line();
        if (auto* failure = std::get_if<ReadError>(&outcome)) {
            logger.warn("gps serial read error", {{"error", failure->what}});
            co_return;
        }
        if (std::holds_alternative<EndOfInput>(outcome)) {
            logger.warn("gps serial EOF");
            co_return;
        }
        auto fix = parse_nmea(std::get<Line>(outcome).text);
        if (!fix) continue;
        logger.debug("gps fix", {{"lat", fix->lat}, {"lon", fix->lon}, {"alt", fix->alt}, {"quality", fix->quality}});
        store(cell, *fix);
    }
}

// Parameters are taken by value because the coroutine outlives the start() call that created it.
// The loop has no exit of its own; an escaping exception ends it and reaches the handler in
// start().
asio::awaitable<void> reader_task(std::string port, std::uint32_t baud, std::shared_ptr<FixCell> cell,
                                  asio::any_io_executor blocking_pool, GpsOptions options) {
    for (;;) {
        auto open = open_serial(port, baud, blocking_pool, options.open_limit);
        auto opened = co_await std::move(open);
        if (!opened) {
            logger.warn("gps serial open failed, retrying in 5s", {{"error", opened.error().full_text()}});
            auto wait = pause(options.retry_delay);
            co_await std::move(wait);
            continue;
        }
        logger.debug("gps serial port opened", {{"port", port}});
        co_await read_fixes(*opened, *cell);
        // The port stays open through the wait and is closed when `opened` goes out of scope.
        auto wait = pause(options.retry_delay);
        co_await std::move(wait);
    }
}

}  // namespace

asio::awaitable<Result<asio::serial_port>> open_serial(std::string port, std::uint32_t baud,
                                                      asio::any_io_executor blocking_pool,
                                                      std::chrono::steady_clock::duration limit) {
    auto io = co_await asio::this_coro::executor;
    // The port is built on the pool thread but bound to the task's executor; when the wait gives
    // up first, the late port is destroyed, and so closed, on the pool thread.
    auto open_port = [port = std::move(port), baud, io]() -> Result<asio::serial_port> {
        asio::serial_port serial(io);
        boost::system::error_code ec;
        // Each later step runs only while `ec` is clear, so the first failure is the one reported,
        // and a half-configured port is closed as `serial` goes out of scope.
        serial.open(port, ec);
        if (!ec) serial.set_option(asio::serial_port_base::baud_rate(baud), ec);
        if (!ec) serial.set_option(asio::serial_port_base::character_size(8), ec);
        if (!ec) serial.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), ec);
        if (!ec) serial.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), ec);
        if (!ec) {
            serial.set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), ec);
        }
        if (ec) return err("failed to open gps serial port", Error(ec.message()));
        return serial;
    };
    auto opened = co_await runtime::run_blocking(blocking_pool, std::move(open_port), limit);
    // Two results are nested: this one says whether the pool job finished in time, while the inner
    // one carries the open's own error and is passed on unchanged below.
    if (!opened) {
        const auto& failure = opened.error();
        if (failure.kind == runtime::BlockingFailure::Kind::timed_out) {
            co_return err("gps serial open timed out", Error(failure.what));
        }
        co_return err("gps serial open panicked", Error(failure.what));
    }
    co_return std::move(*opened);
}

GpsReader GpsReader::start(std::string port, std::uint32_t baud, asio::any_io_executor executor,
                           asio::any_io_executor blocking_pool, GpsOptions options) {
    logger.info("starting gps reader", {{"port", port}, {"baud", baud}});
    auto cell = std::make_shared<FixCell>();
    auto task = reader_task(std::move(port), baud, cell, std::move(blocking_pool), options);
    // On a strand of the shared loop: the open races the blocking pool against a limit, and the
    // two branches of a race must never run on two threads at once.
    asio::co_spawn(asio::make_strand(std::move(executor)), std::move(task), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            logger.error("gps reader task failed", {{"error", e.what()}});
        } catch (...) {
            logger.error("gps reader task failed", {{"error", "unknown failure"}});
        }
    });
    return GpsReader(std::move(cell));
}

std::optional<GpsFix> GpsReader::latest_fix() const {
    // The copy is made before the lock is released, so the task cannot change it halfway.
    std::lock_guard lock(cell_->mutex);
    return cell_->fix;
}

std::optional<std::chrono::steady_clock::duration> GpsReader::fix_age() const {
    std::lock_guard lock(cell_->mutex);
    if (!cell_->fix) return std::nullopt;
    return std::chrono::steady_clock::now() - cell_->fixed_at;
}

}  // namespace tarvane_embed::gps
