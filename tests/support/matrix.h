// Networks that a test builds: weight matrices from rows, one-row shapes,
// and states.
#pragma once

#include <cstdint>
#include <vector>

#include "network.h"

// A matrix holding rows[k][l] as W[k][l]; every row has rows.size() weights.
WeightMatrix matrix_of(const std::vector<std::vector<float>>& rows);
WeightMatrix zero_matrix(int n);

// The shape of one picture row of width cells, with the bias unit after them when bias.
Shape row_shape(int width, bool bias = false);

// A state of the given unit states and the identity order.
State state_of(const std::vector<int16_t>& values);
