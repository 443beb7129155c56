// Fast forms of the hot loops. Each gives bit for bit the result of the
// plain form it names, which stays in the code as the definition; the tests
// compare the two on random and adversarial inputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver.h"

// Weight text: format_weight writes what "%f\r\n" writes for the weight
// widened to double and returns the byte count (at most weight_text_size);
// scan_decimal_fast returns what scan_decimal returns.
constexpr size_t weight_text_size = 64;
size_t format_weight(float weight, char* text);
double scan_decimal_fast(const char* text);

// add_outer_row(row, p, sign, units, n) for the correlation rule,
// where p and sign are +1 or -1 and t = 1 / units in the extended type.
void add_signed_constant_row(float* row, const float* p, float sign, Extended t, int n);

// signed_row_sum_plain for rows[0..count-1] into sums; p holds +1 and -1.
void signed_row_sums(float* const* rows, const float* p, int count, int n, float* sums);

// energy_sum_plain over the first m units of network.state.
float energy_sum(int m);

// Recall's view of the local fields. The tracker keeps every field
// approximately, with a bound on its distance from local_field(u), and
// computes the exact field only when the bound leaves its sign in doubt.
void start_field_tracker();           // for network.state and network.weights
int16_t tracked_next_state(int u);    // the state local_field(u) gives unit u
void track_unit_change(int v);        // network.state[v] has just been negated
void track_inversion();               // every state has just been negated
float column_field(int u);            // local_field(u), from the exact sum
