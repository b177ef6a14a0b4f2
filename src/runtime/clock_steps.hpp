#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tarvane_embed::runtime {

namespace asio = boost::asio;

// Tells when the system's wall clock is set (an NTP step, an operator, a GPS time source): a
// realtime timerfd armed far ahead with TFD_TIMER_CANCEL_ON_SET, which the kernel cancels at
// every set. Without such a timer (an old kernel, a sandbox) it never tells.
class ClockSteps {
public:
    explicit ClockSteps(asio::any_io_executor executor);
    // Completes at the next set of the clock, or at once if it was set since the last wait or
    // `forget()`.
    asio::awaitable<void> next();
    // Forgets a set that came before now.
    void forget();

private:
    bool arm();
    bool consume_set();
    asio::posix::stream_descriptor fd_;
};

}  // namespace tarvane_embed::runtime
