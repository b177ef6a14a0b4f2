#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tarvane_embed::testing {

// A raw pseudo-terminal (38400 bit/s, no line discipline) whose slave side is linked at a path
// that code under test opens as its serial device.
struct LinkedPty {
    int master = -1;
    int slave = -1;
    std::string slave_name;
};

// Opens a new terminal, runs `before_link` on it, and then points `link` at it in one step (a
// reader never sees the link missing, nor the terminal before `before_link` is done); throws on
// failure.
LinkedPty open_linked_pty(const std::filesystem::path& link,
                          const std::function<void(const LinkedPty&)>& before_link = {});

}  // namespace tarvane_embed::testing
