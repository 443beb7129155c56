// The bulk reader of a regular weight file: chunks read by position by
// threads, parsed in parts at line feeds, taken in order, so that the matrix
// and any message are those of the line reader's loop.
#pragma once

#include <cstddef>

#include "line_reader.h"
#include "network.h"
#include "parallel.h"

// Fills the upper triangle of weights from the reader's file, from where the
// header left it, file_size bytes long, in parts of about part_bytes; poll,
// when given, is called before each chunk.
void read_weights_in_chunks(LineReader& reader, WeightMatrix& weights, int workers, size_t part_bytes,
                            size_t file_size, const Poll* poll = nullptr);
