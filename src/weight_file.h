// The weight file: a "units width height flag" header, then the upper
// triangle of the weight matrix row by row, one "%f" value a line, CR LF.
#pragma once

#include <cstdio>

#include "network.h"

constexpr const char* weight_file_name = "_weights.hop";

// Writes weights and shape to "_weights.hop" in the current directory, then
// reports it on out.
void save_weights(const WeightMatrix& weights, const Shape& shape, FILE* out);

// Reads a weight file: sets every field of shape (its flag replaces -m) and
// returns the symmetric matrix its upper triangle gives.
WeightMatrix load_weights(const char* file_name, Shape& shape);
