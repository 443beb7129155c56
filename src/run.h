// The run: one invocation, its phases in their fixed order.
#pragma once

// Runs the program on its command-line words; returns the exit status of a
// complete run (0). Every other ending is a fatal error or the usage.
int run(int count, char** words);
