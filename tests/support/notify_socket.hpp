/*
 * Binds a Unix datagram socket at a given path and gathers what is sent to it. Nothing is read in
 * the background: datagrams wait in the kernel until wait_for takes them, and count and times_of
 * see only what it has taken so far.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/time_scale.hpp"

namespace tarvane_embed::testing {

// A datagram socket in the role of the service manager's notification socket. Messages are
// collected by the test's own thread, in `wait_for`.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds, so the zeroed address keeps its
        // terminator.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("notify socket");
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Collects messages until `times` of them contain `needle`, at most `limit`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t times = 1) {
        auto deadline = std::chrono::steady_clock::now() + scaled(limit);
        for (;;) {
            // Checked before the deadline, so messages taken by an earlier call count and can
            // satisfy this one at once, even with a limit of 0.
            if (count(needle) >= times) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left decides
            // whether to give up.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Each recv takes one whole datagram, so one message is one entry; an empty one is
            // dropped.
            if (n > 0) {
                messages.emplace_back(buffer, static_cast<std::size_t>(n));
                // This is the time of reading: a datagram that came between two calls of wait_for
                // gets the time of the second.
                received.push_back(std::chrono::steady_clock::now());
            }
        }
    }
    std::size_t count(std::string_view needle) const {
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(needle) != std::string::npos;
        }));
    }
    // When each message containing `needle` came.
    std::vector<std::chrono::steady_clock::time_point> times_of(std::string_view needle) const {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].find(needle) != std::string::npos) out.push_back(received[i]);
        }
        return out;
    }

    // Entry i here belongs to entry i of `received`; times_of relies on both having the same
    // length, so change them together.
    std::vector<std::string> messages;
    std::vector<std::chrono::steady_clock::time_point> received;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace tarvane_embed::testing
