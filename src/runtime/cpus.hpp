#pragma once

#include <optional>
#include <string_view>

namespace tarvane_embed::runtime {

// The CPUs this process may run on: those of its affinity mask, fewer when its cgroup (v2) has a
// CPU quota (`cpu.max` of its own group or of one above it). At least one.
unsigned usable_cpus();

// The whole CPUs a `cpu.max` text ("quota period", or "max period" for none) allows, rounded up;
// nothing when it sets no limit or does not read as one.
std::optional<unsigned> cpus_of_quota(std::string_view cpu_max);

}  // namespace tarvane_embed::runtime
