// The program's calls into the operating system: the console width, the
// clock, the CPUs the process may use, and the environment.
#include "platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

static int columns_of(int descriptor) {
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// The console is found wherever one of the standard streams or the
// controlling terminal leads, so redirecting stdout keeps its width.
int16_t console_columns() {
    int columns = 0;
    for (int descriptor : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO})
        if (!columns)
            columns = columns_of(descriptor);
    if (!columns) {
        int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (terminal >= 0) {
            columns = columns_of(terminal);
            close(terminal);
        }
    }
    if (!columns)
        return 80;
    return static_cast<int16_t>(columns > 255 ? 255 : columns);
}

uint16_t clock_seed() {
    return static_cast<uint16_t>(static_cast<unsigned long long>(time(nullptr)) & 0xFFFF);
}

// The quota of a cgroup, in CPUs rounded up, or 0 for none: cgroup v2's
// "cpu.max" holds "quota period" or "max period"; v1 has the two numbers in
// files of their own.
static int cgroup_cpus() {
    long long quota = 0, period = 0;
    if (FILE* file = fopen("/sys/fs/cgroup/cpu.max", "r")) {
        char text[64] = "";
        if (fscanf(file, "%63s %lld", text, &period) == 2 && strcmp(text, "max") != 0)
            quota = atoll(text);
        fclose(file);
    } else {
        if (FILE* q = fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "r")) {
            if (fscanf(q, "%lld", &quota) != 1)
                quota = 0;
            fclose(q);
        }
        if (FILE* p = fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "r")) {
            if (fscanf(p, "%lld", &period) != 1)
                period = 0;
            fclose(p);
        }
    }
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<int>((quota + period - 1) / period);
}

int usable_cpus() {
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    if (cpus < 1) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<int>(online) : 1;
    }
    const int quota = cgroup_cpus();
    return quota > 0 && quota < cpus ? quota : cpus;
}

const char* thread_setting() {
    return getenv("ENGRAM_THREADS");
}

const char* seed_setting() {
    return getenv("ENGRAM_SEED");
}

void release_pages(void* start, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t address = reinterpret_cast<uintptr_t>(start);
    const uintptr_t first = (address + page - 1) / page * page, end = (address + bytes) / page * page;
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}
