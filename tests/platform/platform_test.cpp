// The platform calls on the real operating system: the CPUs the process may
// use follow its affinity mask, ENGRAM_THREADS is passed on as written, and
// released pages are the whole pages within the range given, no byte more.
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// The text as it is, blanks and all: the run judges it.
TEST(ThreadSetting, IsTheVariablesText) {
    setenv("ENGRAM_THREADS", " 4", 1);
    EXPECT_STREQ(thread_setting(), " 4");
    unsetenv("ENGRAM_THREADS");
    EXPECT_EQ(thread_setting(), nullptr);
}

TEST(SeedSetting, IsTheVariablesText) {
    setenv("ENGRAM_SEED", "07 ", 1);
    EXPECT_STREQ(seed_setting(), "07 ");
    unsetenv("ENGRAM_SEED");
    EXPECT_EQ(seed_setting(), nullptr);
}

// Whole pages inside the range read as zero afterwards; the bytes before
// the first page boundary and after the last one keep their values.
TEST(ReleasePages, ClearsTheWholePagesWithinTheRangeAlone) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<char> block(8 * page, 'x');
    char* base = block.data();
    const size_t start = page - reinterpret_cast<uintptr_t>(base) % page + 5;  // 5 bytes past a boundary
    const size_t bytes = 3 * page;
    release_pages(base + start, bytes);
    const size_t first = start + page - 5, end = first + 2 * page;  // the whole pages within
    for (size_t k = 0; k < block.size(); k++)
        ASSERT_EQ(block[k], k >= first && k < end ? 0 : 'x') << "byte " << k;
}

}  // namespace
