#include "runtime/clock_steps.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvane_embed::runtime {

ClockSteps::ClockSteps(asio::any_io_executor executor) : fd_(executor) {
    int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return;
    fd_.assign(fd);
    if (!arm()) fd_.close();
}

bool ClockSteps::arm() {
    itimerspec spec{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Far ahead: it never expires, it only gets cancelled (within a 32-bit time_t where that is one).
    constexpr std::int64_t ahead = 10ll * 365 * 24 * 3600;
    constexpr std::int64_t latest = sizeof(time_t) == 4 ? INT32_MAX - 1 : INT64_MAX / 2;
    spec.it_value.tv_sec = static_cast<time_t>(std::min<std::int64_t>(now.tv_sec + ahead, latest));
    return ::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

// True when the clock was set since the timer was armed (and arms it again).
bool ClockSteps::consume_set() {
    std::uint64_t expirations = 0;
    ssize_t got = ::read(fd_.native_handle(), &expirations, sizeof expirations);
    if (got < 0 && errno == ECANCELED) {
        arm();
        return true;
    }
    if (got == static_cast<ssize_t>(sizeof expirations)) arm();
    return false;
}

void ClockSteps::forget() {
    if (fd_.is_open()) consume_set();
}

asio::awaitable<void> ClockSteps::next() {
    if (!fd_.is_open()) {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
        co_return;
    }
    for (;;) {
        if (consume_set()) co_return;
        co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
}

}  // namespace tarvane_embed::runtime
