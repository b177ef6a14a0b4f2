/*
 * Works out how many CPUs the process may use by taking the size of its affinity mask and lowering
 * it to the tightest cgroup quota. The quota search walks the cgroup tree, hands the first line of
 * each cpu.max to the parser, and keeps the smallest answer. Whatever can't be read or parsed
 * counts as no limit.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvane_embed::runtime {
namespace {

std::optional<unsigned long long> number(std::string_view text) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The smallest quota on the way from this process's cgroup up to the root of the hierarchy.
std::optional<unsigned> cgroup_quota() {
    std::ifstream in("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(in, line)) {
        if (line.starts_with("0::")) path = line.substr(3);
    }
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::optional<unsigned> least;
    // The leading slash is dropped because appending an absolute path would replace
    // /sys/fs/cgroup. For "/a/b" the walk reads a/b, then a, then the mount point itself.
    for (std::filesystem::path group = std::filesystem::path("/sys/fs/cgroup") / path.substr(1);;
         group = group.parent_path()) {
        if (auto cpus = cpus_of_quota(first_line(group / "cpu.max"))) least = std::min(least.value_or(*cpus), *cpus);
        if (group == "/sys/fs/cgroup" || !group.has_parent_path() || group.parent_path() == group) break;
    }
    return least;
}

}  // namespace

std::optional<unsigned> cpus_of_quota(std::string_view cpu_max) {
    auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto quota = number(cpu_max.substr(0, space));
    auto period = number(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    // Adding period - 1 makes the division round up: "150000 100000" gives 249999 / 100000 = 2. A
    // zero quota still gives 1.
    return static_cast<unsigned>(std::max<unsigned long long>(1, (*quota + *period - 1) / *period));
}

unsigned usable_cpus() {
    unsigned cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    // A failed affinity call leaves the count at 0, which is taken as one CPU.
    if (cpus == 0) cpus = 1;
    if (auto quota = cgroup_quota()) cpus = std::min(cpus, *quota);
    return std::max(cpus, 1u);
}

}  // namespace tarvane_embed::runtime
