// The command line and the usage text.
#include "options.h"

#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "text.h"

// Turns the command line into Options and the text of numeric settings into range-checked
// integers, ending the run at the first thing that does not fit. parse_options walks the words and
// calls option_argument for the options that take a value; that call advances the shared index
// when the value is a word of its own. setting_value stands apart from this walk and works on any
// name and text it is given.
static const char usage_text[] =
    "\n"
    "Discrete Hopfield Network\n"
    "\n"
    "Syntax: %s -p string | -w string [-s string | -t string]\n"
    "\t\t[-n int] [-c] [-m]\n"
    "\n"
    "-p : patternfile\n"
    "-w : weightfile\n"
    "-s : seedfile\n"
    "-t : label of testpattern\n"
    "-n : random noise percentage: 0 - 100\n"
    "-c : use correlation-recording\n"
    "-m : no mirror images\n"
    "\n";

// The usage text on stderr, then exit status 1.
[[noreturn]] static void print_usage() {
    fprintf(stderr, usage_text, program_name());
    exit(1);
}

// A whole number after optional blanks and sign; conversion stops at the
// first non-digit, no digit gives 0. The magnitude saturates above 100 so
// that any number of digits is rejected, never wrapped.
static int16_t parse_noise(const char* text) {
    while (is_blank(*text))
        text++;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        text++;
    int magnitude = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (magnitude <= 100)
            magnitude = magnitude * 10 + (*text - '0');
    // "-0" is accepted as 0, while "-5" is rejected below.
    int value = negative ? -magnitude : magnitude;
    if (value < 0 || value > 100)
        fatal_error("Illegal value for %s", "noise");
    return static_cast<int16_t>(value);
}

// Both "-pfile" and "-p file" give "file". The word must have at least two characters, which the
// switch in parse_options ensures by matching the letter first.
char* option_argument(int count, char** words, int& index) {
    char* word = words[index];
    if (word[2] != '\0')
        return word + 2;
    if (index + 1 >= count)
        fatal_error("Argument missing for '%s'", word);
    return words[++index];
}

Options parse_options(int count, char** words) {
    if (count <= 1)
        print_usage();
    Options options;
    // When an option is repeated, the later value replaces the earlier one.
    for (int index = 1; index < count; index++) {
        char* word = words[index];
        if (word[0] != '-' && word[0] != '/')
            fatal_error("Illegal argument \"%s\"", word);
        // A lone "-" has a NUL here and ends up in the default case.
        switch (word[1]) {
        case 'c': options.correlation = true; break;
        case 'm': options.no_mirror = true; break;
        case 'n': options.noise = parse_noise(option_argument(count, words, index)); break;
        case 'p': options.pattern_file = option_argument(count, words, index); break;
        case 's': options.seed_file = option_argument(count, words, index); break;
        case 't': options.test_label = option_argument(count, words, index); break;
        case 'w': options.weight_file = option_argument(count, words, index); break;
        default: fatal_error("Illegal option '%s'", word);
        }
    }
    return options;
}

int setting_value(const char* name, const char* text, int low, int high, int unset) {
    // The unset value is returned as it is, without a range check, so it may lie outside low to
    // high.
    if (!text || !*text)
        return unset;
    long long value = 0;
    bool digits = true;
    for (const char* c = text; *c && digits; c++) {
        digits = *c >= '0' && *c <= '9';
        // With high = 100, "99999" stops at 999, so a long run of digits cannot overflow.
        if (value <= high)  // stops growing once beyond the range
            value = value * 10 + (*c - '0');
    }
    // Signs, blanks and trailing letters all count as non-digits, so "+5" and "5x" are rejected.
    if (!digits || value < low || value > high)
        fatal_error("Illegal value for %s: \"%s\" (a whole number from %i to %i)", name, text, low, high);
    return static_cast<int>(value);
}
