#pragma once

#include <termios.h>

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

    // How many times anybody opened the slave side of the current terminal (seen by inotify).
    std::size_t opens() const;
    // The line settings on the terminal, as whoever opened it left them.
    termios line_settings() const;

private:
    void open_terminal();
    void close_terminal();

    std::filesystem::path link_;
    int master_ = -1;
    int slave_ = -1;
    int inotify_ = -1;
    mutable std::size_t opens_ = 0;
};

}  // namespace tarvane_embed::testing
