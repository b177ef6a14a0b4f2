#include "runtime/clock.hpp"

#include <sys/timex.h>

#include <atomic>

namespace tarvane_embed::runtime {

std::chrono::system_clock::time_point build_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(TARVANE_BUILD_EPOCH));
}

bool wall_clock_set(std::chrono::system_clock::time_point now, bool kernel_synchronised) {
    return kernel_synchronised || now >= build_time();
}

bool wall_clock_set() {
    // Once set, a clock is not unset again (a step back is still a set clock): one look a run.
    static std::atomic<bool> seen_set{false};
    if (seen_set.load(std::memory_order_relaxed)) return true;
    struct timex state{};
    int status = ::adjtimex(&state);
    bool synchronised = status != -1 && status != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
    bool set = wall_clock_set(std::chrono::system_clock::now(), synchronised);
    if (set) seen_set.store(true, std::memory_order_relaxed);
    return set;
}

}  // namespace tarvane_embed::runtime
