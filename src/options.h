// The command line: the options record and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Options {
    std::optional<std::string> pattern_file;  // -p
    std::optional<std::string> weight_file;   // -w
    std::optional<std::string> seed_file;     // -s
    std::optional<std::string> test_label;    // -t
    int16_t noise = 0;                        // -n, percent 0..100
    bool correlation = false;                 // -c: correlation recording instead of projection
    bool no_mirror = false;                   // -m: add a bias unit held at +1
};

// Everything the words after the program's path say; no words prints the
// usage, and the first malformed word ends the run.
Options parse_options(int count, char** words);

// The value of the option word at index: the rest of the word, or the next
// word, which index is then advanced past.
char* option_argument(int count, char** words, int& index);

// The value of the environment setting name (ENGRAM_THREADS, ENGRAM_SEED)
// given as text: unset or empty gives unset; otherwise only decimal digits
// from low to high are taken, and anything else ends the run naming the
// setting and its range.
int setting_value(const char* name, const char* text, int low, int high, int unset);
