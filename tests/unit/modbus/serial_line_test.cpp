#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "modbus/serial_line.hpp"

namespace tarvane_embed::modbus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a raw pseudo-terminal; the slave end stands in for the serial port.
struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
        line = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line < 0) std::abort();
        termios raw{};
        ::tcgetattr(line, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(line, TCSANOW, &raw);
    }
    ~Pty() {
        ::close(line);
        if (master >= 0) ::close(master);
    }
    int master = -1;
    int line = -1;
};

TEST(WaitLine, EndsNoEarlierThanItsDeadlineWhenTheLineIsSilent) {
    Pty pty;
    for (int i = 0; i < 100; ++i) {
        auto until = Clock::now() + 500us;
        ASSERT_EQ(wait_line(pty.line, POLLIN, until), LineEvent::time_up);
        ASSERT_GE(Clock::now(), until);
    }
    // A deadline already past is a look at the line, not a wait.
    EXPECT_EQ(wait_line(pty.line, POLLIN, Clock::time_point::min()), LineEvent::time_up);
}

TEST(WaitLine, ReportsInputAndAHangUp) {
    Pty pty;
    const char byte = 'x';
    ASSERT_EQ(::write(pty.master, &byte, 1), 1);
    EXPECT_EQ(wait_line(pty.line, POLLIN, Clock::time_point::max()), LineEvent::ready);
    EXPECT_EQ(wait_line(pty.line, POLLOUT, Clock::now() + 1s), LineEvent::ready);

    ::close(pty.master);
    pty.master = -1;
    EXPECT_EQ(wait_line(pty.line, POLLIN, Clock::time_point::max()), LineEvent::trouble);
}

}  // namespace
}  // namespace tarvane_embed::modbus
