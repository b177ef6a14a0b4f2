#pragma once

#include <chrono>

namespace tarvane_embed::runtime {

// Whether the wall clock can be believed. A gateway without a real-time clock boots at 1970 and
// is set by the network later: until then a time read from the clock means nothing to a
// receiver. The clock counts as set when the kernel says it is synchronised, or when it is no
// earlier than the moment this agent was built (the kernel's status alone is not enough: some
// systems report unsynchronised for ever).
bool wall_clock_set();
bool wall_clock_set(std::chrono::system_clock::time_point now, bool kernel_synchronised);

// When this agent was built (no clock that is set can be earlier).
std::chrono::system_clock::time_point build_time();

}  // namespace tarvane_embed::runtime
