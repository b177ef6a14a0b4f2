/*
 * Keeps a pseudo-terminal behind a symlink, so that a test can feed bytes to a reader, cut the
 * line and bring it back. open_terminal creates the terminal together with an inotify watch on its
 * slave side, and close_terminal releases both. The methods that report opens and closes first
 * drain that watch through take_events into two counters, which start again from zero with each
 * new terminal.
 */
#include "support/gps_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "support/linked_pty.hpp"

namespace tarvane_embed::testing {

GpsPty::GpsPty(std::filesystem::path link) : link_(std::move(link)) { open_terminal(); }

GpsPty::~GpsPty() {
    close_terminal();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
}

void GpsPty::open_terminal() {
    // The setup runs as the before_link callback, so the watch is in place before a reader can
    // find the terminal through the link.
    open_linked_pty(link_, [this](const LinkedPty& pty) {
        master_ = pty.master;
        slave_ = pty.slave;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        // Watched only after our own open, so every open counted is somebody else's.
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0 || ::inotify_add_watch(inotify_, pty.slave_name.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            throw std::runtime_error("inotify failed");
        }
        opens_ = closes_ = 0;
    });
}

void GpsPty::close_terminal() {
    // After unplug the descriptors are -1, so the later call from replug or the destructor does
    // nothing.
    if (master_ < 0) return;
    ::close(inotify_);
    ::close(master_);
    ::close(slave_);
    master_ = slave_ = inotify_ = -1;
}

void GpsPty::send(std::string_view bytes) const {
    // The deadline covers the whole call, not each write.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write to pty failed");
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the reader did not take the bytes");
        // The master is non-blocking, so a full terminal buffer shows up as EAGAIN. Waiting in
        // slices of at most 50 ms lets the loop check the deadline again.
        pollfd fd{master_, POLLOUT, 0};
        ::poll(&fd, 1, 50);
    }
}

void GpsPty::unplug() {
    close_terminal();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
}

void GpsPty::replug() {
    close_terminal();
    open_terminal();
}

void GpsPty::take_events(int timeout_ms) const {
    pollfd fd{inotify_, POLLIN, 0};
    // A timeout of 0 only collects what is already pending. After unplug inotify_ is -1, which
    // poll ignores, so the counters keep their last values.
    if (::poll(&fd, 1, timeout_ms) <= 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an emptied queue ends the loop here with an error
        // instead of hanging.
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) ++opens_;
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) ++closes_;
            // Records vary in length: the name after the header takes len bytes, so the step must
            // include it.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::size_t GpsPty::opens() const {
    take_events(0);
    return opens_;
}

std::size_t GpsPty::closes() const {
    take_events(0);
    return closes_;
}

bool GpsPty::wait_closes(std::size_t times, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        take_events(0);
        if (closes_ >= times) return true;
        // What remains is rounded down to whole milliseconds, so less than 1 ms counts as expired.
        // The wait is recomputed each round because an open event also wakes it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        take_events(static_cast<int>(left.count()));
    }
}

termios GpsPty::line_settings() const {
    // Zeroed first, so a failed query, as after unplug, returns all zeros rather than stray
    // memory.
    termios settings{};
    // On Linux the master side reports the settings of the slave side.
    ::tcgetattr(master_, &settings);
    return settings;
}

}  // namespace tarvane_embed::testing
