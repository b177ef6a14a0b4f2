#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvane_embed::runtime {

// Notifications to the service manager over its datagram socket: readiness, watchdog feeds, a
// status line, the start of the stop. Inert when no socket is given, which is the case whenever the
// agent does not run under a manager that asked for them.
class ServiceNotifier {
public:
    ServiceNotifier() = default;
    // `socket_path` as in NOTIFY_SOCKET (a leading '@' names an abstract socket); `watchdog` is the
    // manager's watchdog period, if it has one.
    ServiceNotifier(std::string socket_path, std::optional<std::chrono::microseconds> watchdog);
    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    static ServiceNotifier from_environment();

    ServiceNotifier(ServiceNotifier&& other) noexcept;
    ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;
    ~ServiceNotifier();

    bool enabled() const { return !socket_path_.empty(); }
    // How often the watchdog is fed: half the manager's period; nullopt without a watchdog.
    std::optional<std::chrono::microseconds> feed_interval() const;

    // Sends newline-separated assignments ("READY=1", "WATCHDOG=1\nSTATUS=..."); errors are ignored:
    // the manager's socket going away must not disturb the agent.
    void notify(std::string_view assignments);

private:
    std::string socket_path_;
    std::optional<std::chrono::microseconds> watchdog_;
    int fd_ = -1;
};

}  // namespace tarvane_embed::runtime
