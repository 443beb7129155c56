// The operating-system calls of the program, fixed for the unit tests.
#include "platform.h"

int16_t console_columns() {
    return 80;
}

uint16_t clock_seed() {
    return 0;
}

int usable_cpus() {
    return 1;
}

const char* thread_setting() {
    return nullptr;
}

const char* seed_setting() {
    return nullptr;
}

void release_pages(void*, size_t) {}
