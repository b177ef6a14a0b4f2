/*
 * Creates a raw pseudo-terminal and makes its slave side reachable through a symlink, after an
 * optional hook has prepared it.
 */
#include "support/linked_pty.hpp"

#include <pty.h>
#include <termios.h>

#include <stdexcept>

namespace tarvane_embed::testing {

LinkedPty open_linked_pty(const std::filesystem::path& link, const std::function<void(const LinkedPty&)>& before_link) {
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B38400);
    cfsetospeed(&raw, B38400);
    LinkedPty pty;
    char name[256] = {};
    if (::openpty(&pty.master, &pty.slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    pty.slave_name = name;
    if (before_link) before_link(pty);
    auto staged = link;
    staged += ".new";
    // A staged link left by an interrupted run would make create_symlink fail. The rename then
    // replaces an existing link atomically.
    std::filesystem::remove(staged);
    std::filesystem::create_symlink(name, staged);
    std::filesystem::rename(staged, link);
    return pty;
}

}  // namespace tarvane_embed::testing
