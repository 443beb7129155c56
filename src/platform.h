// The program's only calls into the operating system besides stdio and the
// heap. Linked into the program alone; tests link a fake of their own.
#pragma once

#include <cstdint>

int16_t console_columns();  // width of the text console, 1..255; 80 when there is none
uint16_t clock_seed();      // low 16 bits of the calendar time in seconds

// The CPUs the process may run on: its affinity mask, capped by a cgroup CPU
// quota; at least 1.
int usable_cpus();

// The value of the environment variable name, nullptr when it is unset.
const char* environment_value(const char* name);

// ENGRAM_THREADS as a count of threads, 1..9999; 0 when it is unset or not
// a whole number in that range.
int requested_threads();
