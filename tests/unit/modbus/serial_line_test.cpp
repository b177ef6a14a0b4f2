#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include "modbus/serial_line.hpp"
#include "support/test_seams.hpp"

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

// Rates with a classic constant go through the classic interface, others through termios2; where
// termios2 is refused (an emulator that does not translate it, here or by the seam), classic rates
// still open and the others fail naming the rate and the cause. The rate the driver took is read
// back either way.
TEST(OpenSerialLine, ClassicAndTermios2RatesAndTheFallBackWhenTermios2IsRefused) {
    struct Case {
        std::uint32_t baud;
        bool classic;
        bool refuse_termios2;
    };
    const Case cases[] = {
        {9600, true, false}, {38400, true, false}, {14400, false, false}, {250000, false, false},
        {9600, true, true},  {115200, true, true}, {14400, false, true},
    };
    const bool termios2_here = termios2_supported(Pty().line);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        if (c.refuse_termios2) {
            SEAMS_OR_SKIP();
            ::setenv("TARVANE_TEST_REFUSE_TERMIOS2", "1", 1);
        }
        Pty pty;
        auto opened = open_serial_line(::ptsname(pty.master), LineSettings{c.baud, 'E', 8, 1});
        const auto speed = opened ? line_speed(opened->get()) : 0;
        ::unsetenv("TARVANE_TEST_REFUSE_TERMIOS2");
        if (!c.classic && (c.refuse_termios2 || !termios2_here)) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().full_text(),
                      "cannot set " + std::to_string(c.baud) +
                          " bit/s: a rate without a standard constant needs the termios2 interface, which this "
                          "system refuses: TCGETS2: Function not implemented");
            continue;
        }
        ASSERT_TRUE(opened) << (c.refuse_termios2 ? "refused: " : "") << opened.error().full_text();
        EXPECT_EQ(speed, c.baud) << c.refuse_termios2;
        termios applied{};
        ASSERT_EQ(::tcgetattr(opened->get(), &applied), 0);
        EXPECT_EQ(applied.c_lflag & (ICANON | ECHO), 0u) << "raw, on either path";
    }
}

TEST(WakeLead, FewWakeUpsComeEarlyAndTheLeadFollowsTheMachine) {
    // Lateness drawn evenly from 30-49 us (a fixed generator, so every run sees the same draws).
    std::minstd_rand draw(12345);
    auto slow = [&] { return std::chrono::microseconds(30 + draw() % 20); };
    WakeLead lead;
    for (int i = 0; i < 2'000; ++i) lead.observe(slow());
    int early = 0;
    for (int i = 0; i < 2'000; ++i) {
        auto late = slow();
        if (late < lead.get()) ++early;  // this wake-up would have come before its deadline
        lead.observe(late);
    }
    // One in ten, each by a few microseconds; the other wake-ups save about 30 us each.
    EXPECT_GE(early, 150);
    EXPECT_LE(early, 250);
    EXPECT_GE(lead.get(), 27us);
    EXPECT_LE(lead.get(), 38us);

    // The machine gets quicker: the lead follows down within a few dozen sleeps.
    for (int i = 0; i < 40; ++i) lead.observe(std::chrono::microseconds(5 + draw() % 5));
    EXPECT_LE(lead.get(), 10us);

    // However late the wake-ups, the lead (and so any wait on the clock) stays bounded.
    for (int i = 0; i < 2'000; ++i) lead.observe(5ms);
    EXPECT_EQ(lead.get(), WakeLead::max_lead);
}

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
