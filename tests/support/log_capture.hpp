#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "runtime/log.hpp"

namespace tarvane_embed::testing {

// Collects every formatted log line while it exists, and lets a test wait for a line.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "debug");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain every one of `needles`.
    std::vector<std::string> matching(std::initializer_list<std::string_view> needles) const;
    std::size_t count(std::string_view needle) const;
    // Waits until at least `times` lines contain `needle`; false after `limit`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10),
                  std::size_t times = 1) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarvane_embed::testing
