#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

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
        ::close(master);
    }
    int master = -1;
    int line = -1;
};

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

TEST(WaitQuietUntil, NeverEndsBeforeItsDeadline) {
    Pty pty;
    WakeLead lead;
    int early = 0;
    for (int i = 0; i < 300; ++i) {
        auto until = Clock::now() + 1750us;
        wait_quiet_until(pty.line, until, lead);
        if (Clock::now() < until) ++early;
    }
    EXPECT_EQ(early, 0);
    // Timed sleeps always end after the time asked for, so the lead was learned and the waits
    // above asked to wake ahead of their deadlines.
    EXPECT_GT(lead.get(), 0ns);
}

TEST(WaitQuietUntil, WhatArrivesMeanwhileIsDiscarded) {
    Pty pty;
    WakeLead lead;
    const char stale[] = "late reply";
    ASSERT_EQ(::write(pty.master, stale, sizeof stale), static_cast<ssize_t>(sizeof stale));
    wait_quiet_until(pty.line, Clock::now() + 5ms, lead);
    char buffer[32];
    EXPECT_EQ(::read(pty.line, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace tarvane_embed::modbus
