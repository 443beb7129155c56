// The weight file's layout: the header line, and the upper triangle of the
// matrix as one sequence of weights, row by row.
#pragma once

#include <cstddef>

#include "line_reader.h"
#include "network.h"

// Row i of an n-unit triangle begins at weight triangle_start(n, i), and
// triangle_start(n, n) is the count of weights, n(n + 1)/2.
size_t triangle_start(int n, int i);
int triangle_row(int n, size_t t);  // the row that holds weight t

// The header line as the writer writes it, "units width height flag" and
// CR LF; returns its length.
int format_weight_header(const Shape& shape, char* text, size_t size);

// Reads the header line: a shape the other phases can size blocks from, or
// the run ends naming the file, the line and the reason.
Shape read_weight_header(LineReader& reader);

// Ends the run for a weight beyond the float range on line, naming the
// number as written (the decimal prefix of number).
[[noreturn]] void fatal_beyond_range(const LineReader& reader, long line, const char* number);

// W[j][i] = W[i][j] below the diagonal, by workers threads.
void mirror_upper_triangle(WeightMatrix& weights, int workers);
