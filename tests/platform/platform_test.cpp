// The platform calls on the real operating system: the CPUs the process may
// use follow its affinity mask, and ENGRAM_THREADS is read strictly.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "platform.h"

namespace {

// The affinity mask bounds the count (a cgroup quota, if any, may bound it more).
TEST(UsableCpus, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const int all = usable_cpus();
    EXPECT_GE(all, 1);
    EXPECT_LE(all, CPU_COUNT(&saved));
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; cpu++)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            taken++;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const int limited = usable_cpus();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(limited, std::min(all, CPU_COUNT(&two)));
}

TEST(RequestedThreads, TakesAWholeNumberFrom1To9999) {
    const struct {
        const char* text;  // nullptr: unset
        int expected;
    } cases[] = {{nullptr, 0}, {"", 0},    {"1", 1},   {"12", 12}, {"9999", 9999}, {"10000", 0},
                 {"99999999999999999999", 0}, {"0", 0}, {"-2", 0}, {"3x", 0}, {" 3", 3}, {"+4", 4}};
    for (const auto& c : cases) {
        if (c.text)
            setenv("ENGRAM_THREADS", c.text, 1);
        else
            unsetenv("ENGRAM_THREADS");
        EXPECT_EQ(requested_threads(), c.expected) << (c.text ? c.text : "(unset)");
    }
    unsetenv("ENGRAM_THREADS");
}

}  // namespace
