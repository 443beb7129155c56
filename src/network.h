// The network: storing patterns, the initial state, recall and energy.
#pragma once

#include "files.h"

// Builds network.weights from pattern_table and clears the diagonal.
void store_patterns(bool use_correlation);
void record_projection();   // adds every pattern by projection recording
void record_correlation();  // adds every pattern by correlation recording

// Takes network.state and network.order and fills them from the test
// pattern, the seed file or the default, with noise and the bias unit.
void set_initial_state();
void select_test_pattern(const char* label);
void read_seed_file(const char* file_name);

// Updates one unit at a time in shuffled order until a scan changes none.
void recall();
void print_energy();  // energy of network.state over the picture units

// The plain definitions that the kernels of kernels/ equal bit for bit.
float local_field(int u);  // sum of state[j] * W[j][u], j ascending
float energy_sum_plain(int m);  // sum of state[i] * W[i][j] * state[j], i < m, j < m
void add_outer_row(float* row, const float* a, float b, float divisor, int n);  // row[l] += a[l] * b / divisor
float signed_row_sum_plain(const float* row, const float* p, int n);  // sum of row[l] * p[l]
