#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvane_embed::testing {

// The agent binary run as a child process, with its standard output and error collected.
// The destructor kills and reaps it if it is still running.
class AgentProcess {
public:
    // `env` entries replace or add to the test's environment; an empty value removes the variable.
    AgentProcess(const std::string& binary, const std::map<std::string, std::string>& env);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    std::vector<std::string> stdout_lines() const;
    std::string stderr_text() const;
    // Lines of standard output that contain every one of `needles`.
    std::vector<std::string> matching(std::initializer_list<std::string_view> needles) const;
    // Waits until `times` lines of standard output contain `needle`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(15),
                  std::size_t times = 1) const;

    void send_signal(int signal) const;
    // The exit status, or nullopt when the process has not ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void pump(int fd, std::string& buffer);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool out_closed_ = false;
    std::thread out_thread_;
    std::thread err_thread_;
};

}  // namespace tarvane_embed::testing
