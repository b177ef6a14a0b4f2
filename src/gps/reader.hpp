#pragma once

#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/serial_port.hpp>

#include "runtime/error.hpp"
#include "types/types.hpp"

namespace tarvane_embed::gps {

namespace asio = boost::asio;

// The cell the reader task writes and the poll loop reads, under one lock.
struct FixCell;

// The longest line the reader takes, line feed included; a longer one is dropped whole.
inline constexpr std::size_t max_line_bytes = 8192;

// The reader's time limits; tests shorten them.
struct GpsOptions {
    // A port open that takes longer is given up (the late port is closed when it comes).
    std::chrono::steady_clock::duration open_limit = std::chrono::seconds(2);
    // Between a failed open, or the end of the port, and the next open.
    std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5);
};

// The poll loop's handle on the GPS reader: a shared cell that the reader task fills with every
// fix it parses. The task runs for the life of the process; dropping the handle does not stop it.
class GpsReader {
public:
    // Starts the reader task on `executor`; port opens run on `blocking_pool`.
    static GpsReader start(std::string port, std::uint32_t baud, asio::any_io_executor executor,
                           asio::any_io_executor blocking_pool, GpsOptions options = {});

    // The most recent fix, however old, or nothing when none has been seen yet.
    std::optional<GpsFix> latest_fix() const;
    // How long ago the most recent fix came; nothing before the first.
    std::optional<std::chrono::steady_clock::duration> fix_age() const;

private:
    explicit GpsReader(std::shared_ptr<FixCell> cell) : cell_(std::move(cell)) {}

    std::shared_ptr<FixCell> cell_;
};

// Opens `port` at `baud`, 8N1 without flow control, on the blocking pool; at most `limit`.
asio::awaitable<Result<asio::serial_port>> open_serial(std::string port, std::uint32_t baud,
                                                      asio::any_io_executor blocking_pool,
                                                      std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

}  // namespace tarvane_embed::gps
