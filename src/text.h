// The blanks of the data files and the number scanners: pure functions.
#pragma once

#include <cstddef>

// Space, tab, line feed, vertical tab, form feed and carriage return; no
// other byte, none from 0x80 up, is a blank.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Scans count integers written like printf's "%i" (sign, 0x hex, leading-0
// octal, decimal) separated by blanks; values saturate at the long long range.
// Returns how many were converted; the rest of the text is ignored.
int scan_integers(const char* text, int count, long long* values);

// The length of the decimal number at the start of text (sign, digits,
// point, exponent), 0 when text does not begin with one.
size_t decimal_length(const char* text);

// The decimal number at the start of text (sign, digits, point, exponent),
// converted to double; 0.0 when text does not begin with one.
double scan_decimal(const char* text);
