#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace tarvane_embed::testing {

// Limits that tests wait with are sized for a native build. Under user-mode emulation everything
// runs several times slower, so TARVANE_TEST_TIME_SCALE (a factor, 1 when unset) stretches each
// limit that the support code waits with. It never shortens one, and it changes no behaviour of
// the agent: only how long a test waits before it calls an event missing.
inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("TARVANE_TEST_TIME_SCALE");
        double value = text == nullptr ? 1.0 : std::strtod(text, nullptr);
        return value >= 1.0 ? value : 1.0;
    }();
    return scale;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) * time_scale()));
}

}  // namespace tarvane_embed::testing
