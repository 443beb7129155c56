// The program's only calls into the operating system besides stdio and the
// heap. Linked into the program alone; tests link a fake of their own.
#pragma once

#include <cstddef>
#include <cstdint>

int16_t console_columns();  // width of the text console, 1..255; 80 when there is none
uint16_t clock_seed();      // low 16 bits of the calendar time in seconds

// The CPUs the process may run on: its affinity mask, capped by a cgroup CPU
// quota; at least 1.
int usable_cpus();

// The text of ENGRAM_THREADS, or null when it is unset.
const char* thread_setting();

// The text of ENGRAM_SEED, or null when it is unset.
const char* seed_setting();

// Gives the whole pages within [start, start + bytes) back to the system;
// they read as zero afterwards. For memory about to be freed: several
// threads can do it at once, where the free alone would do it on one.
void release_pages(void* start, size_t bytes);
