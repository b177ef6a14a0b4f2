/*
 * Sends state strings to a service manager over an unconnected Unix datagram socket, rebuilding
 * the address from the stored path on each send. An empty path is the single "off" state: an
 * unusable path, a failed socket() and a move out of the object all lead to it, and notify() and
 * feed_interval() return early on it. The object owns the descriptor, so a move hands it over and
 * leaves -1 behind.
 */
#include "runtime/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarvane_embed::runtime {
namespace {

std::optional<std::uint64_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    auto end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, value);
    // The whole text must be a number: "30s" stops at the "s", so `at` falls short of `end`, and a
    // value too large for 64 bits sets `ec`. Both count as unset.
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket_path, std::optional<std::chrono::microseconds> watchdog)
    : socket_path_(std::move(socket_path)), watchdog_(watchdog) {
    // Keeps one byte of sun_path for a closing zero: where the array has 108 bytes, a path of 107
    // passes and one of 108 turns notifications off.
    if (socket_path_.empty() || socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        socket_path_.clear();
        return;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) socket_path_.clear();
}

ServiceNotifier ServiceNotifier::from_environment() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return {};
    std::optional<std::chrono::microseconds> watchdog;
    auto usec = env_number("WATCHDOG_USEC");
    auto pid = env_number("WATCHDOG_PID");
    // The period is meant for the process the manager names, if it names one.
    if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(::getpid()))) {
        watchdog = std::chrono::microseconds(*usec);
    }
    return ServiceNotifier(path, watchdog);
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : socket_path_(std::move(other.socket_path_)), watchdog_(other.watchdog_), fd_(other.fd_) {
    // A moved-from string has an unspecified value, so it is cleared to make enabled() false.
    other.socket_path_.clear();
    other.fd_ = -1;
}

ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        socket_path_ = std::move(other.socket_path_);
        watchdog_ = other.watchdog_;
        fd_ = other.fd_;
        other.socket_path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::chrono::microseconds> ServiceNotifier::feed_interval() const {
    if (!enabled() || !watchdog_) return std::nullopt;
    return *watchdog_ / 2;
}

void ServiceNotifier::notify(std::string_view assignments) {
    if (!enabled()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // The closing zero is not counted, because in an abstract name every counted byte belongs to
    // the name.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
    ::sendto(fd_, assignments.data(), assignments.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             length);
}

}  // namespace tarvane_embed::runtime
