// The settings the program takes from its environment, read strictly.
#pragma once

#include <optional>

// The setting given by text, the value of the environment variable name
// (nullptr when it is unset): nothing when unset or empty; otherwise decimal
// digits alone (no sign, no blanks) whose value lies within low..high, and
// anything else ends the run with a message naming the variable and the range.
std::optional<int> read_setting(const char* name, const char* text, int low, int high);
