#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/error.hpp"

namespace tarvane_embed::sink::cloud {

namespace asio = boost::asio;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The system's resolver (getaddrinfo): blocks for as long as the name service takes.
Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port);

// Where and how the cloud's host name is looked up. Asio's own resolver cannot be abandoned (its
// lookups ignore cancellation), so lookups run on the blocking pool, where one that never returns
// holds a thread and nothing else. Tests stand in for a slow name service.
struct NameResolution {
    asio::any_io_executor pool;  // empty: a small pool of this module's own
    std::function<Result<Endpoints>(const std::string& host, std::uint16_t port)> lookup = system_lookup;
};

// Looks `host` up within `limit`; an answer that comes later is dropped when it comes. Errors
// name the host.
asio::awaitable<Result<Endpoints>> resolve(const NameResolution& names, const std::string& host, std::uint16_t port,
                                           std::chrono::steady_clock::duration limit);

}  // namespace tarvane_embed::sink::cloud
