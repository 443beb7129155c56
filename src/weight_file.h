// The weight file: a "units width height flag" header, then the upper
// triangle of the weight matrix row by row, one "%f" value a line, CR LF.
#pragma once

#include <cstdio>

#include "file_replace.h"
#include "network.h"
#include "parallel.h"
#include "weight_rounds.h"

constexpr const char* weight_file_name = "_weights.hop";

// The text a thread formats or parses at a time; tests make them small to
// cross many boundaries.
constexpr size_t weight_block_lines = 1 << 16;  // lines formatted into one buffer
constexpr size_t weight_part_bytes = 1 << 20;   // bytes of the file parsed as one part

// Writes weights and shape to "_weights.hop" in the current directory, then
// reports it on out. The file is replaced whole (file_replace.h), under the
// caller's watch. workers threads format blocks of block_lines lines, two
// rounds of buffers at a time; the calling thread writes them in order.
// With ready, the matrix's rows may still be in the making (weight_rounds.h).
void save_weights(const WeightMatrix& weights, const Shape& shape, int workers, FILE* out,
                  const ReplacementWatch& watch = {}, size_t block_lines = weight_block_lines,
                  const RowsReady* ready = nullptr);

// The same to the file named, the report (when out is given) naming it;
// poll, when given, is called between blocks of lines.
void save_weights_as(const WeightMatrix& weights, const Shape& shape, const char* file_name, int workers,
                     FILE* out, const ReplacementWatch& watch = {}, const Poll* poll = nullptr,
                     size_t block_lines = weight_block_lines, const RowsReady* ready = nullptr);

// Reads a weight file: sets every field of shape (its flag replaces -m) and
// returns the symmetric matrix its upper triangle gives. A regular file is
// read in chunks, each split among workers threads into parts of about
// part_bytes at line feeds; any other file line by line. poll, when given, is
// called between chunks.
WeightMatrix load_weights(const char* file_name, Shape& shape, int workers,
                          size_t part_bytes = weight_part_bytes, const Poll* poll = nullptr);
