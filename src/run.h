// The run: one invocation, its phases in their fixed order.
#pragma once

#include <functional>

// Runs the program on its command-line words; returns the exit status of a
// complete run (0). Every other ending is a fatal error or the usage.
int run(int count, char** words);

// Runs phases and returns their status; a failure they raise is reported
// once on stderr ("Out of memory!" for an exhausted heap, after the reserve
// block is given back) and gives status 1.
int run_reporting(const std::function<int()>& phases);
