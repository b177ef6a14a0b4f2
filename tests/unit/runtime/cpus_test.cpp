/*
 * Checks how many CPUs the process may use, first from a quota text and then from the scheduler's
 * affinity mask.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace tarvane_embed::runtime {
namespace {

TEST(CpusOfQuota, WholeCpusRoundedUpAndNoLimitAsNothing) {
    struct Case {
        const char* text;
        std::optional<unsigned> cpus;
    };
    // Quota, then period: 150000 / 100000 is 1.5 and gives 2. A missing or zero period or a
    // negative quota counts as no limit.
    const Case cases[] = {
        {"200000 100000", 2u}, {"150000 100000", 2u}, {"50000 100000", 1u}, {"1 100000", 1u},
        {"max 100000", std::nullopt}, {"", std::nullopt}, {"100000", std::nullopt}, {"100000 0", std::nullopt},
        {"-5 100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpus_of_quota(c.text), c.cpus) << c.text;
}

// A process pinned to one CPU runs one worker, whatever the machine has.
TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    // CPU 0 may be outside the mask, so the pin uses the first CPU that is in it.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), 1u);
    // Restored so that the pin does not reach later tests.
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_LE(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
    EXPECT_GE(usable_cpus(), 1u);
}

}  // namespace
}  // namespace tarvane_embed::runtime
