#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace tarvane_embed::testing {

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fraction]Z" at the start of `text` (a frame's
// "ts" or a log line's time stamp).
inline double utc_seconds(std::string_view text) {
    std::tm tm{};
    int consumed = 0;
    std::string head(text.substr(0, 19));
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != 19) {
        ADD_FAILURE() << "not a UTC time: " << text;
        return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    double seconds = static_cast<double>(timegm(&tm));
    if (text.size() > 19 && text[19] == '.') {
        double scale = 0.1;
        for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
            seconds += (text[i] - '0') * scale;
        }
    }
    return seconds;
}

// The sample time of a telemetry frame (its "ts"); 0 when it has none.
inline double frame_time(const std::string& frame) {
    constexpr std::string_view key = R"("ts":")";
    auto at = frame.find(key);
    return at == std::string::npos ? 0 : utc_seconds(std::string_view(frame).substr(at + key.size()));
}

}  // namespace tarvane_embed::testing
