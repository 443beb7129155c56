// The defining loops, written out plainly at every rounding point.
#include "kernels/reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "glauber.h"
#include "line_piece.h"
#include "network.h"
#include "numeric.h"
#include "random.h"
#include "text.h"

namespace reference {

static size_t at(int row, int column, int n) {
    return static_cast<size_t>(row) * static_cast<size_t>(n) + static_cast<size_t>(column);
}

// Product and addition are done in the extended type and narrowed to float once per term, so the
// result depends on taking l in ascending order.
float signed_dot(const float* p, const float* r, int n) {
    float dot = 0.0f;
    for (int l = 0; l < n; l++)
        dot = static_cast<float>(Extended(p[l]) * Extended(r[l]) + Extended(dot));
    return dot;
}

void signed_dots(const float* p, const float* const* residuals, int count, int n, float* dots) {
    for (int j = 0; j < count; j++)
        dots[j] = signed_dot(p, residuals[j], n);
}

// The product is not narrowed before the subtraction; each element of r is rounded to float once.
void subtract_multiple(float* r, const float* q, float c, int n) {
    for (int l = 0; l < n; l++)
        r[l] = static_cast<float>(Extended(r[l]) - Extended(q[l]) * Extended(c));
}

float sum_of_squares(const float* r, int n) {
    float sum = 0.0f;
    for (int l = 0; l < n; l++)
        sum = static_cast<float>(Extended(r[l]) * Extended(r[l]) + Extended(sum));
    return sum;
}

// Patterns must be applied in order, since each one's sums read the weights the earlier ones left.
// Rows do not read each other, so splitting [k0, k1) among several calls gives the same bits. W is
// the whole matrix, indexed by the absolute row k.
void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float*) {
    for (int i = 0; i < count; i++) {
        // A zero norm would be a divisor below, so such a pattern leaves the weights as they are.
        if (norms[i] == 0.0f)
            continue;
        const float* p = vectors[i];
        const float* r = residuals[i];
        for (int k = k0; k < k1; k++) {
            float* row = W + at(k, 0, n);
            float sum = 0.0f;
            // This sum must be complete before the row is changed, because the update below writes
            // the same weights.
            for (int l = 0; l < n; l++)
                sum = static_cast<float>(Extended(row[l]) * Extended(p[l]) + Extended(sum));
            const float d = extended_difference(p[k], sum);
            // The product is taken before the division: with r[l] = 2, d = 0.75 and a norm of 4
            // the weight gains 1.5 / 4 = 0.375. Dividing first could round differently.
            for (int l = 0; l < n; l++)
                row[l] =
                    static_cast<float>(Extended(r[l]) * Extended(d) / Extended(norms[i]) + Extended(row[l]));
        }
    }
}

// Each pattern adds p[j] * p[k] / n to the weight, the diagonal included: with n = 100 and entries
// of +1 or -1, a step of 0.01 up or down, rounded to float at every pattern.
void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1, float*) {
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        for (int j = k0; j < k1; j++)
            for (int k = 0; k < n; k++)
                W[at(j, k, n)] = static_cast<float>(Extended(p[j]) * Extended(p[k]) / Extended(n) +
                                                    Extended(W[at(j, k, n)]));
    }
}

// The guard keeps an empty or reversed range from reaching std::fill as a backward one.
static void clear_rows(float* W, int n, int k0, int k1) {
    if (k0 < k1)
        std::fill(W + at(k0, 0, n), W + at(k1, 0, n), 0.0f);
}

// The rows are zeroed first, so what they held before does not matter; rows outside [k0, k1) are
// not touched.
void project_fresh_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                        const float* norms, int count, int k0, int k1, float* scratch) {
    clear_rows(W, n, k0, k1);
    project_rows(W, n, vectors, residuals, norms, count, k0, k1, scratch);
}

void correlate_fresh_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                          float* scratch) {
    clear_rows(W, n, k0, k1);
    correlate_rows(W, n, vectors, count, k0, k1, scratch);
}

// The storing loops here only pass their scratch pointer along, so no room is needed.
size_t store_scratch_floats(int) {
    return 0;
}

// This walks down column u, n floats apart, and includes the unit's own weight W[u][u].
float local_field(const float* W, int n, const int16_t* state, int u) {
    float h = 0.0f;
    for (int j = 0; j < n; j++)
        h = static_cast<float>(Extended(state[j]) * Extended(W[at(j, u, n)]) + Extended(h));
    return h;
}

// One running sum goes through all m * m terms, row by row; rows are still n floats apart when m
// is smaller than n.
float energy_sum(const float* W, int n, const int16_t* state, int m) {
    float sum = 0.0f;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++)
            sum = static_cast<float>(Extended(state[i]) * Extended(W[at(i, j, n)]) * Extended(state[j]) +
                                     Extended(sum));
    return sum;
}

// Only m is kept: walk_energy_blocks does the whole sum from it, so the stages between the two
// have nothing to do.
void start_energy_blocks(EnergyBlocks& blocks, const int16_t*, int m) {
    blocks.m = m;
}

void plan_energy_records(EnergyBlocks&) {}

void sum_energy_rows(EnergyBlocks&, const float*, int, const int16_t*, int, int) {}

void guess_energy_binades(EnergyBlocks&) {}

void total_energy_blocks(EnergyBlocks&, const float*, int, const int16_t*, int, int) {}

float walk_energy_blocks(const EnergyBlocks& blocks, const float* W, int n, const int16_t* state) {
    return energy_sum(W, n, state, blocks.m);
}

// The changes before first are replayed into the copied state, and those in [first, last) are kept
// for finish_energy_steps. With first = 3 and last = 5, changes 0 to 2 are replayed and 3 and 4
// kept.
void start_energy_steps(EnergySteps& steps, const int16_t* start, int n, int m, const int32_t* changed,
                        size_t first, size_t last, int inverting) {
    steps.m = m;
    steps.inverting = inverting;
    steps.start.assign(start, start + n);
    for (size_t c = 0; c < first; c++)
        change_state(steps.start, changed[c], inverting);
    // A last at or below first leaves an empty list instead of a reversed range.
    steps.changed.assign(changed + first, changed + (last > first ? last : first));
}

void sum_energy_step_rows(EnergySteps&, const float*, int, int, int) {}

// sums needs one more place than there are kept changes: sums[0] is the energy before them, sums[c
// + 1] the energy after change c, each summed afresh.
void finish_energy_steps(const EnergySteps& steps, const float* W, int n, float* sums) {
    std::vector<int16_t> state = steps.start;
    sums[0] = energy_sum(W, n, state.data(), steps.m);
    for (size_t c = 0; c < steps.changed.size(); c++) {
        change_state(state, steps.changed[c], steps.inverting);
        sums[c + 1] = energy_sum(W, n, state.data(), steps.m);
    }
}

size_t draw_divisors(int) {
    return 0;
}

void start_draw_divisors(uint64_t*, int) {}

// The swaps run from the end down, one random number each: n = 4 draws with divisors 4, 3 and 2.
// The returned state lets the caller continue the same random sequence.
uint32_t shuffle_units(int16_t* order, int n, uint32_t state, const uint64_t* divisors) {
    Random random{state};
    for (int k = n - 1; k >= 1; k--)
        std::swap(order[draw_remainder(divisors, random_int(random), k + 1)], order[k]);
    return random.state;
}

size_t field_tracker_doubles(int) {
    return 0;
}

void start_field_tracker(FieldTracker&, double*, int) {}

void sum_field_columns(const FieldTracker&, const float*, int, const int16_t*, int, int) {}

// The field is summed afresh from W and state, so the tracker's other calls can be empty. A field
// of zero, or NaN, keeps the unit's present state.
int16_t tracked_next_state(const FieldTracker&, const float* W, int n, const int16_t* state, int u) {
    const float h = local_field(W, n, state, u);
    return h > 0.0f ? 1 : h < 0.0f ? -1 : state[u];
}

void track_unit_change(FieldTracker&, const float*, int, const int16_t*, int) {}

void track_inversion(FieldTracker&, int) {}

// The comparison is strict, so an argument equal to the threshold gives -1.
int16_t tracked_glauber_state(const FieldTracker&, const float* W, int n, const int16_t* state, int u,
                              double temperature, const GlauberThreshold& threshold) {
    return glauber_argument(Extended(local_field(W, n, state, u)), temperature) > threshold.value ? 1 : -1;
}

size_t format_weight(float weight, char* text) {
    return static_cast<size_t>(snprintf(text, weight_text_size, "%f\r\n", printed(weight)));
}

double parse_weight(const char* text) {
    return scan_decimal(text);
}

// Each weight overwrites the NUL that snprintf left after the one before, and the last NUL is not
// counted in the length.
size_t format_weights(const float* weights, size_t count, char* text) {
    size_t length = 0;
    for (size_t k = 0; k < count; k++)
        length += format_weight(weights[k], text + length);
    return length;
}

// Only the first number beyond the range is recorded; SIZE_MAX marks that none has been yet. The
// copied text is cut at line_piece_bytes and ended with a NUL.
void note_beyond_range(WeightLines& found, size_t index, long line, const char* number) {
    if (found.beyond_range != SIZE_MAX)
        return;
    found.beyond_range = index;
    found.beyond_range_line = line;
    const size_t length = std::min(decimal_length(number), static_cast<size_t>(line_piece_bytes));
    memcpy(found.beyond_range_text, number, length);
    found.beyond_range_text[length] = '\0';
}

WeightLines scan_weight_lines(const char* text, size_t length, float* weights) {
    WeightLines found{0, 0, SIZE_MAX, 0, false, {}};
    char piece[line_piece_bytes + 1];
    size_t at = 0;
    // The cast keeps a byte such as 0xFF at 255; as a signed char it would be -1, the mark for the
    // end of the text.
    auto next_byte = [&] { return at < length ? static_cast<unsigned char>(text[at++]) : -1; };
    for (;;) {
        bool sub = false;
        const int text_length = read_line_piece(piece, sub, next_byte);
        if (text_length < 0) {
            found.ended = sub;
            return found;
        }
        found.lines++;
        int line_length;
        // A line without data counts in lines but adds no weight, so the two counts can differ.
        if (const char* line = data_line_in(piece, text_length, &line_length)) {
            const float weight = static_cast<float>(parse_weight(line));
            // A value such as 1e39 is finite as a double but infinite as a float. It is noted
            // before the count goes up, so the index is its own place in weights, and it is stored
            // all the same.
            if (std::isinf(weight))
                note_beyond_range(found, found.weights, found.lines, line);
            weights[found.weights++] = weight;
        }
        // The text before a SUB has already been taken as a line; nothing after it is read.
        if (sub) {
            found.ended = true;
            return found;
        }
    }
}

}  // namespace reference
