// A phase run as the program runs it, for death tests: a failure it raises
// is reported with the program's framing and ends the process with status 1.
#pragma once

#include <cstdlib>

#include "run.h"

template <typename Statement>
void as_program(Statement statement) {
    const int status = run_reporting([&] {
        statement();
        return 0;
    });
    if (status != 0)
        std::exit(status);
}
