// The defining loops of storing, recall, the energy and the weight text.
// Every result of the program is what these give; the fast forms in this
// folder have the same signatures and give the same bits.
//
// W is a row-major n x n matrix (row k at W + k * n). Every expression is
// evaluated in the extended type and rounded to float where it is stored; a
// running sum is a float that starts at +0.0 and takes its terms in
// ascending index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "line_piece.h"

struct GlauberThreshold;  // glauber.h

namespace reference {

// Projection recording's Gram-Schmidt steps, on vectors of n floats. Every
// pattern vector p (here and below) holds +1.0 and -1.0 alone.
float signed_dot(const float* p, const float* r, int n);  // sum of p[l] * r[l]
// dots[j] = signed_dot(p, residuals[j], n) for j in [0, count).
void signed_dots(const float* p, const float* const* residuals, int count, int n, float* dots);
void subtract_multiple(float* r, const float* q, float c, int n);  // r[l] = r[l] - q[l] * c
float sum_of_squares(const float* r, int n);                       // sum of r[l] * r[l]

// Rows [k0, k1) of W take every pattern i < count whose norms[i] is not 0.0,
// in order: d = p_i[k] - (sum of W[k][l] * p_i[l]), then
// W[k][l] = r_i[l] * d / norms[i] + W[k][l]. Row k after pattern i depends on
// row k alone, so rows may be split among threads.
void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float* scratch);

// Rows [k0, k1) of W take every pattern in order: W[j][k] = p[j] * p[k] / n + W[j][k].
void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1, float* scratch);

// The same two on rows that start from zero, whatever they hold: the rows of
// a new matrix, each written once.
void project_fresh_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                        const float* norms, int count, int k0, int k1, float* scratch);
void correlate_fresh_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                          float* scratch);

size_t store_scratch_floats(int n);  // the scratch one call of the two above needs

// The local field of unit u: the sum of state[j] * W[j][u] over j ascending.
float local_field(const float* W, int n, const int16_t* state, int u);

// The sum of state[i] * W[i][j] * state[j] over i < m (outer), j < m (inner).
float energy_sum(const float* W, int n, const int16_t* state, int m);

// Scaffolding, not a definition: the steps by which the fast form lets
// threads work out its blocks' totals ahead, answered here by the one serial
// loop of energy_sum in walk_energy_blocks, the other steps doing nothing.
struct EnergyBlocks {
    int m = 0;
};
void start_energy_blocks(EnergyBlocks& blocks, const int16_t* state, int m);
void plan_energy_records(EnergyBlocks& blocks);
void sum_energy_rows(EnergyBlocks& blocks, const float* W, int n, const int16_t* state, int i0, int i1);
void guess_energy_binades(EnergyBlocks& blocks);
void total_energy_blocks(EnergyBlocks& blocks, const float* W, int n, const int16_t* state, int i0, int i1);
float walk_energy_blocks(const EnergyBlocks& blocks, const float* W, int n, const int16_t* state);

// The energy sums of the states of times first..last, as the fast form
// takes them: the state at time t is start (n states) after changed[0..t),
// each negating unit changed[c], and a change of `inverting` (-1 for none)
// then negating every state. finish_energy_steps writes energy_sum of each,
// summed afresh; the rows' step, by which the fast form walks them all at
// once, does nothing here.
struct EnergySteps {
    int m = 0;
    int inverting = -1;
    std::vector<int16_t> start;    // the state at time first
    std::vector<int32_t> changed;  // the changes after it, one a later time
};
void start_energy_steps(EnergySteps& steps, const int16_t* start, int n, int m, const int32_t* changed,
                        size_t first, size_t last, int inverting);
void sum_energy_step_rows(EnergySteps& steps, const float* W, int n, int i0, int i1);
void finish_energy_steps(const EnergySteps& steps, const float* W, int n, float* sums);

// Scaffolding, not a definition: the calls by which recall lets the fast
// form keep its fields between changes, answered here by summing each field
// afresh with local_field, so that both forms share recall's one loop.
struct FieldTracker {};
size_t field_tracker_doubles(int n);  // working storage the tracker needs
// Binds the tracker to storage of field_tracker_doubles(n) doubles; then the
// fields of columns [u0, u1) are summed for state, columns split among threads.
void start_field_tracker(FieldTracker& tracker, double* storage, int n);
void sum_field_columns(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u0,
                       int u1);
// The state the sign of local_field gives unit u: +1, -1, or state[u] for a zero field.
int16_t tracked_next_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u);
void track_unit_change(FieldTracker& tracker, const float* W, int n, const int16_t* state, int v);
void track_inversion(FieldTracker& tracker, int n);  // every state has just been negated
// The state Glauber's rule gives unit u at temperature T for a draw's
// threshold (glauber.h): +1 where glauber_argument of local_field exceeds
// it, else -1.
int16_t tracked_glauber_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u,
                              double temperature, const GlauberThreshold& threshold);

// The shuffle's remainder of a draw (0..32767) by a divisor d (1..16,384):
// draw % d. start_draw_divisors prepares, in divisors of draw_divisors(n)
// entries, what draw_remainder needs for every d up to n.
size_t draw_divisors(int n);
void start_draw_divisors(uint64_t* divisors, int n);
inline int draw_remainder(const uint64_t*, int draw, int d) {
    return draw % d;
}

// The shuffle of the units' order: for k from n - 1 down to 1, order[k]
// changes places with order[draw % (k + 1)], draw the random source's next.
// state is the source's state before the first draw; returns it after the last.
uint32_t shuffle_units(int16_t* order, int n, uint32_t state, const uint64_t* divisors);

// The weight text: what "%f\r\n" writes for the weight widened to double
// (at most weight_text_size bytes, no NUL), and the decimal number a weight
// line begins with.
constexpr size_t weight_text_size = 64;
size_t format_weight(float weight, char* text);
double parse_weight(const char* text);

// count weights formatted one after another as format_weight does; text has
// room for count * weight_text_size bytes. Returns the bytes written.
size_t format_weights(const float* weights, size_t count, char* text);

// What scan_weight_lines found in a stretch of a weight file.
struct WeightLines {
    size_t weights;          // data lines, their weights in weights[0, weights)
    long lines;              // line pieces counted, comment and blank ones included
    size_t beyond_range;     // the first weight beyond the float range, or SIZE_MAX
    long beyond_range_line;  // its line piece, counted from 1 at the start of the stretch
    bool ended;              // a SUB byte ended the file
    char beyond_range_text[line_piece_bytes + 1];  // the number of that weight, for the message
};

// Notes weight `index` of the stretch, read from number on line piece
// `line`, as beyond the float range when it is the first such weight.
void note_beyond_range(WeightLines& found, size_t index, long line, const char* number);

// The data lines of text[0, length), cut into pieces and told apart as the
// line reader does (line_piece.h); text starts where a line piece starts and
// ends where one ends (or at the end of the file). Every data line gives the
// float nearest parse_weight of its text. weights has room for length / 2 + 1
// floats; text[length] is readable, and no digit, sign or point when the
// text ends without a line feed in a piece shorter than 2,047 bytes (the end
// of the file).
WeightLines scan_weight_lines(const char* text, size_t length, float* weights);

}  // namespace reference
