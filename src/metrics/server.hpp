#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "metrics/board.hpp"
#include "runtime/error.hpp"

namespace tarvane_embed::metrics {

// "host:port" with an IPv4 address or "localhost"; the error says what is wrong.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
Result<ListenAddress> parse_listen(const std::string& text);

// The metrics endpoint: `GET /metrics` over plain HTTP/1.1 on the listen address, answered from
// the board, one request per connection. At most a few connections at a time, each with a few
// seconds to send its request; anything else is refused. Runs on `io` (strands of its own);
// stopped when destroyed.
class Server {
public:
    static Result<std::unique_ptr<Server>> start(boost::asio::any_io_executor io, const ListenAddress& listen,
                                                 std::shared_ptr<const Board> board);
    // The port it listens on (the one asked for, or the one the system chose for port 0).
    std::uint16_t port() const;
    ~Server();

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvane_embed::metrics
