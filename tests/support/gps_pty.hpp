#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarvane_embed::testing {

// A GPS receiver stand-in: the test writes NMEA text into the master side of a pseudo-terminal
// whose slave side is linked at `path()`. `unplug()` closes the terminal as a pulled USB receiver
// would (the reader then sees the end of its input) and removes the link; `replug()` brings a new
// terminal up under the same path.
class GpsPty {
public:
    explicit GpsPty(std::filesystem::path link);
    ~GpsPty();
    GpsPty(const GpsPty&) = delete;
    GpsPty& operator=(const GpsPty&) = delete;

    const std::filesystem::path& path() const { return link_; }

    // Writes all of `bytes`; throws when the reader has not taken them within 10 s.
    void send(std::string_view bytes) const;

    void unplug();
    void replug();

    // How many times anybody opened or closed the slave side of the current terminal (seen by
    // inotify).
    std::size_t opens() const;
    std::size_t closes() const;
    // Waits until the slave side has been closed `times` times; false after `limit`.
    bool wait_closes(std::size_t times, std::chrono::milliseconds limit) const;
    // The line settings on the terminal, as whoever opened it left them.
    termios line_settings() const;

private:
    void open_terminal();
    void close_terminal();

    std::filesystem::path link_;
    int master_ = -1;
    int slave_ = -1;
    int inotify_ = -1;
    // Takes the pending inotify events, waiting at most `timeout_ms` for the first.
    void take_events(int timeout_ms) const;

    mutable std::size_t opens_ = 0;
    mutable std::size_t closes_ = 0;
};

}  // namespace tarvane_embed::testing
