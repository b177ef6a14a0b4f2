// A test's wall clock for the agent, loaded with LD_PRELOAD: CLOCK_REALTIME, gettimeofday and
// time are shifted by the whole seconds written in the file that TARVANE_CLOCK_SHIFT_FILE names,
// read again as it changes; while the shift is not zero the kernel reports the clock
// unsynchronised. The monotonic clock and every timer deadline are left alone, so the agent's
// loops run as ever (a library that also rewrites timer deadlines hangs them).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using ClockGettime = int (*)(clockid_t, timespec*);

std::atomic<long long> cached_shift{0};
std::atomic<long long> cached_at{-1};

long long shift_seconds() {
    static ClockGettime real = next<ClockGettime>("clock_gettime");
    timespec now{};
    real(CLOCK_MONOTONIC, &now);
    long long ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    if (cached_at.load() >= 0 && ms - cached_at.load() < 20) return cached_shift.load();
    long long shift = 0;
    if (const char* path = std::getenv("TARVANE_CLOCK_SHIFT_FILE")) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[32] = {};
            ssize_t got = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            if (got > 0) shift = std::strtoll(text, nullptr, 10);
        }
    }
    cached_shift.store(shift);
    cached_at.store(ms);
    return shift;
}

bool realtime(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI; }

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) {
    static ClockGettime real = next<ClockGettime>("clock_gettime");
    int result = real(id, ts);
    if (result == 0 && realtime(id)) ts->tv_sec += shift_seconds();
    return result;
}

int gettimeofday(timeval* tv, void* tz) {
    using Real = int (*)(timeval*, void*);
    static Real real = next<Real>("gettimeofday");
    int result = real(tv, tz);
    if (result == 0) tv->tv_sec += shift_seconds();
    return result;
}

time_t time(time_t* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}

int adjtimex(timex* state) {
    using Real = int (*)(timex*);
    static Real real = next<Real>("adjtimex");
    int result = real(state);
    if (result != -1 && shift_seconds() != 0) {
        state->status |= STA_UNSYNC;
        return TIME_ERROR;
    }
    return result;
}

int ntp_adjtime(timex* state) { return adjtimex(state); }

}  // extern "C"
