#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvane_embed::testing {

// A program run as a child process, with its standard output and error collected and its
// standard input open for writing. The destructor kills and reaps it if it is still running.
class ChildProcess {
public:
    // `env` entries replace or add to the test's environment; an empty value removes the variable.
    // `in_child` runs in the child just before the program starts (limits, identity); it may only
    // make system calls.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::function<void()>& in_child = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes one line to the child's standard input.
    void write_line(std::string_view line) const;
    // Closes the child's standard input.
    void close_input();
    // Called with each complete line of standard output as it arrives (set before it matters).
    void on_line(std::function<void(const std::string&)> callback);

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
    int input_ = -1;
    std::function<void(const std::string&)> on_line_;
    std::size_t delivered_ = 0;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool out_closed_ = false;
    bool err_closed_ = false;
    std::thread out_thread_;
    std::thread err_thread_;
};

// The agent binary, started without arguments; in a cross-built test, through the emulator that
// runs the test itself.
class AgentProcess : public ChildProcess {
public:
    AgentProcess(const std::string& binary, const std::map<std::string, std::string>& env,
                 const std::function<void()>& in_child = {})
        : ChildProcess(argv_for(binary, {}), env, in_child) {}
    // The agent given command-line arguments (which it refuses, but for --version).
    AgentProcess(const std::string& binary, std::vector<std::string> arguments,
                 const std::map<std::string, std::string>& env)
        : ChildProcess(argv_for(binary, std::move(arguments)), env, {}) {}

private:
    static std::vector<std::string> argv_for(const std::string& binary, std::vector<std::string> arguments) {
#ifdef TARVANE_TEST_EMULATOR
        std::vector<std::string> argv{TARVANE_TEST_EMULATOR, binary};
#else
        std::vector<std::string> argv{binary};
#endif
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
};

}  // namespace tarvane_embed::testing
