// Data files: the line reader, the pattern file and its table, the weight
// file, and the scanners they share.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver.h"

constexpr int line_buffer_size = 2048;  // 2,047 bytes of text and a NUL

extern char line_buffer[line_buffer_size];  // the line last delivered by next_data_line
extern long line_number;                    // 1-based number of the line piece read last

struct Pattern {
    float* vector;       // units elements, +1.0 active / -1.0 inactive; bias element +1.0
    float* residual;     // units elements, filled by projection recording
    float squared_norm;  // of the residual; 0.0 marks a pattern that was not stored
    char* label;         // the label line, trimmed
};

struct PatternTable {
    Pattern* records;  // file order; the first count hold patterns
    int16_t count;     // patterns read, 0..4032
    int16_t capacity;  // records there is room for, a multiple of 64
};

extern PatternTable pattern_table;

constexpr const char* weight_file_name = "_weights.hop";

// Opens a data file for reading and starts its line count; a file that
// cannot be opened is fatal.
FILE* open_data_file(const char* file_name);

// The next data line of file in line_buffer, trimmed of blanks, skipping
// comment and blank lines; null at the end of the file unless required.
char* next_data_line(FILE* file, bool required, const char* file_name);

void load_patterns();  // reads options.pattern_file into pattern_table
void save_weights();   // writes network.weights to "_weights.hop"
void load_weights();   // reads options.weight_file into network

// Reads one picture row of width cells from line; cell c is given to
// set_cell(c, +1 or -1). A bad character or a short row is fatal, naming
// file_name and line_number.
template <typename SetCell>
void read_picture_row(const char* line, int width, const char* file_name, SetCell set_cell);

// Scans count integers written like printf's "%i" (sign, 0x hex, leading-0
// octal, decimal) separated by blanks; values saturate at the long long range.
// Returns how many were converted; the rest of the text is ignored.
int scan_integers(const char* text, int count, long long* values);

// The decimal number at the start of text (sign, digits, point, exponent),
// converted to double; 0.0 when text does not begin with one.
double scan_decimal(const char* text);

[[noreturn]] void fatal_line_error(const char* file_name);  // "File \"%s\", line %li"

template <typename SetCell>
void read_picture_row(const char* line, int width, const char* file_name, SetCell set_cell) {
    int column = 0;
    for (const char* c = line; column < width; c++) {
        if (*c == ' ' || *c == '\t')
            continue;
        if (*c == '+' || *c == '1')
            set_cell(column++, 1);
        else if (*c == '-' || *c == '0')
            set_cell(column++, -1);
        else
            fatal_line_error(file_name);
    }
}
