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

int requested_threads() {
    return 0;
}

const char* environment_value(const char*) {
    return nullptr;
}
