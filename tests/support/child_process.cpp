/*
 * Runs a program as a child with its three standard streams on pipes, so that a test can watch and
 * steer it. The constructor forks and starts two reader threads, which append output to buffers
 * under one mutex and signal a condition variable. The query and waiting methods read those
 * buffers from the test's thread. The exit status is stored once the child is reaped, which is how
 * the destructor knows whether a process is left to kill.
 */
#include "support/child_process.hpp"
#include "support/time_scale.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tarvane_embed::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::function<void()>& in_child) {
    // A child that has gone must show up as a failed write, not end the test run.
    static const bool ignore_sigpipe = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignore_sigpipe;
    // The environment and argument arrays are built before the fork: other threads may hold the
    // allocator's lock at that moment, and in the child nobody would release it.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto eq = text.find('=');
        // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value.empty()) merged.erase(name);
        else merged[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
    // Pointers are taken only once env_strings is complete, as a growing vector would move its
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = args;
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes lack
    // the flag and stay. A child holding the write end of its own input would never see it end.
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::dup2(in_pipe[0], STDIN_FILENO);
        // A test that dies (an abort under a sanitizer, say) takes its peers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child starts with default signal handling, as a service would.
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives execve, so the program would otherwise inherit whatever the
        // forking thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in_child) in_child();
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    input_ = in_pipe[1];
    // With the parent's write ends closed, a reader sees end of file once no process holds the
    // other end.
    out_thread_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
    err_thread_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_); });
}

// The kill comes before the joins because the readers finish only at end of file. A reaped child
// is not signalled, as its pid may belong to another process by then.
ChildProcess::~ChildProcess() {
    close_input();
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    out_thread_.join();
    err_thread_.join();
}

void ChildProcess::pump(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::vector<std::string> complete;
        // The callback is copied under the lock but runs without it, on the reader thread, so it
        // may itself call methods that lock.
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard lock(mutex_);
            buffer.append(chunk, static_cast<std::size_t>(n));
            if (&buffer == &out_ && on_line_) {
                callback = on_line_;
                // delivered_ is the offset after the last line handed over: with "ab\ncd" it
                // becomes 3, and "cd" waits for its newline. Lines that came before a callback was
                // set go out with the next chunk.
                for (auto end = out_.find('\n', delivered_); end != std::string::npos; end = out_.find('\n', delivered_)) {
                    complete.push_back(out_.substr(delivered_, end - delivered_));
                    delivered_ = end + 1;
                }
            }
        }
        for (const auto& line : complete) callback(line);
        changed_.notify_all();
    }
    ::close(fd);
    {
        std::lock_guard lock(mutex_);
        if (&buffer == &out_) out_closed_ = true;
        if (&buffer == &err_) err_closed_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> ChildProcess::stdout_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto end = out_.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(out_.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> ChildProcess::matching(std::initializer_list<std::string_view> needles) const {
    std::vector<std::string> out;
    for (auto& line : stdout_lines()) {
        if (std::all_of(needles.begin(), needles.end(),
                        [&](std::string_view n) { return line.find(n) != std::string::npos; })) {
            out.push_back(line);
        }
    }
    return out;
}

bool ChildProcess::wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t times) const {
    std::unique_lock lock(mutex_);
    auto count = [&] {
        std::size_t found = 0;
        for (auto at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + needle.size())) ++found;
        return found;
    };
    // Closed output ends the wait early, since nothing more can arrive; the second count then
    // tells success from that or a time-out.
    return changed_.wait_for(lock, scaled(limit), [&] { return count() >= times || out_closed_; }) && count() >= times;
}

void ChildProcess::send_signal(int signal) const { ::kill(pid_, signal); }

void ChildProcess::write_line(std::string_view line) const {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    // A pipe may take only part of the text, hence the loop. If the child has gone, the write
    // fails and the rest is dropped.
    while (done < text.size() && input_ >= 0) {
        ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void ChildProcess::on_line(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(mutex_);
    on_line_ = std::move(callback);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls return the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Child exit is polled: there is no portable descriptor to wait on here.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_lock lock(mutex_);
    // Everything the child wrote is read before its status is reported.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return out_closed_ && err_closed_; });
    return status_;
}

}  // namespace tarvane_embed::testing
