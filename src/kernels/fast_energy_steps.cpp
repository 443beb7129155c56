// The energy sums of a run of states, rows outer and times inner: each row
// is read once for all the times, and each time's running sum is walked on
// through the row as fast_energy.cpp walks one sum (energy_grid.h says why
// a row or a block added on the sum's grid gives the chain's bits, ties
// resolved by parity).
//
// Why the records carried through a change give the chain's bits
// ----------------------------------------------------------------
// A row's record for binade e holds, for each of its blocks and for the
// whole row, tied_totals of its terms on the grid of e for the state of one
// time: the sums of lo and |lo|, the ties and their parities. A change of
// unit k negates t_ik = s_i W_ik s_k for every i != k and t_kj for every
// j != k, and leaves t_kk = W_kk. A negated term has its x = t / u negated
// exactly (one float product of exact operands, the scale a power of two),
// and rounding to nearest even is odd, round(-x) = -round(x): a term that
// is no tie stays no tie, NaN stays NaN, too large stays too large, and |Q|
// stays what it was. So where t_ik is no tie, row i's sums of |lo|, its
// ties and the terms turned back are those before, and its sum of lo is the
// one before plus 2 Q' (Q' the term's new Q, the old one -Q'): even, so
// that no sum of lo changes its parity and the ties' parities stay too.
// That is integer arithmetic, exact (16,383 terms of at most 2^22 + 1 units
// stay below 2^37), and its result is what tied_totals would give afresh for
// the new terms: the walk takes the same decisions on the same numbers, and
// so gives the chain's bits. A tie's lo changes by an odd number, and row k
// has all its terms negated: those records are summed again. A record is
// taken only where the running sum lies in the binade it is for; elsewhere
// it is summed again for the sum's binade. The whole row is one run of
// terms of energy_grid.h's check, of any length. A change of a unit outside
// the sum changes no term, nor does recall's inversion of every state, as
// each term holds two states.
//
// Where a row's check fails for several times in a row (the first rows,
// whose small sums cross binade after binade, and rows whose sum lies at a
// power of two), those times take the chain itself, eight times a vector:
// the same float additions of the same terms, one lane a time. The rows
// walk the times forward and backward in turn, so that the state is carried
// from time to time by the changes alone.
#include "kernels/fast_energy_steps.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/cpu.h"
#include "kernels/energy_grid.h"
#include "kernels/fast_energy.h"
#include "network.h"

#ifdef ENGRAM_AUDIT_KERNELS
#include <atomic>
#include <cstring>
#endif

namespace fast {
namespace {

using namespace energy_grid;

// Where a block fails its check it is added in parts of this many terms,
// each checked again, so that a sum crossing a power of two takes the chain
// for a few terms only.
constexpr int part_terms = 32;

// Of the times whose row's check fails, those after another such time are
// left to the chain across times, this many together at most, within this
// many times of the first of them.
constexpr int chained_lanes = 32;
constexpr uint32_t chained_span = 256;

// A time whose check failed after another such time has a record made for a
// binade that none is kept for only while the row has made no more than a
// few and one for every so many times: the rows at the start of the sum
// meet a new binade nearly every time, where a record would not serve.
constexpr size_t spare_records = 4;
constexpr size_t retry_records = 16;

// A row whose walk block by block chains this many parts crosses binade
// after binade: its next times whose check fails take the chain across times.
constexpr int wild_blocks = 3;

constexpr TiedTotals no_totals{0, 0, 0, 0, 0, 0};
constexpr TiedTotals turned_back{0, -1, 0, 0, 0, 0};

#ifdef ENGRAM_AUDIT_KERNELS
std::atomic<uint64_t> audit_rows{0}, audit_blocks{0}, audit_mismatches{0}, audit_fallbacks{0},
    audit_chained{0}, audit_records{0}, audit_changes{0};
#endif

// A row's blocks: block_terms each, the last the rest with the tail (the
// last m mod 8 terms, whose units are found one by one).
int step_blocks(int m) {
    return (m + block_terms - 1) / block_terms;
}

// What the walk keeps of the row it is on, for the state of one time: its
// totals on the grid of one binade, and its blocks'.
struct RowRecord {
    int binade;          // the binade the totals are for, or no_binade for none
    TiedTotals totals;   // the row's
    float scale;         // si * 2^(23 - binade), the row's state included
    TiedTotals* blocks;  // the blocks', in EnergySteps::blocks
    size_t reached;      // the time whose state they are for
};

// What the row's walk reads: its weights and its state, and the states of
// the time it has reached.
struct RowTerms {
    const float* row;
    const float* float_signs;
    const float* sign_bits;
    float si;
};

// The sum of a time as a float.
float sum_of(const EnergySteps& steps, size_t t) {
    return steps.binades[t] == no_binade ? steps.sums[t] : grid_value(steps.units[t], steps.binades[t]);
}

#ifdef ENGRAM_X86_PATHS

size_t at(int row, int n) {
    return static_cast<size_t>(row) * static_cast<size_t>(n);
}

// Unit k of the state the walk holds set as the change says.
void set_unit(EnergySteps& steps, const StepChange& change) {
    steps.float_signs[static_cast<size_t>(change.unit)] = change.sign;
    steps.sign_bits[static_cast<size_t>(change.unit)] = change.sign < 0.0f ? -0.0f : 0.0f;
}

// The state brought from time `reached` to time t.
void move_state(EnergySteps& steps, size_t t) {
    for (size_t c = steps.reached + 1; c <= t; c++)
        if (steps.forward[c].unit >= 0)
            set_unit(steps, steps.forward[c]);
    for (size_t c = steps.reached; c > t; c--)
        if (steps.backward[c - 1].unit >= 0)
            set_unit(steps, steps.backward[c - 1]);
    steps.reached = t;
}

// The sum of a time set to a float: on the grid of its binade where it has one.
void settle(EnergySteps& steps, size_t t, float sum) {
    const int exponent = grid_binade(sum);
    steps.binades[t] = exponent;
    if (exponent == no_binade)
        steps.sums[t] = sum;
    else
        steps.units[t] = grid_units(sum, exponent);
}

// The totals of count terms from column j (at most block_terms + 7): the
// multiples of 8 by tied_totals, the rest one by one.
TARGET_AVX2 TiedTotals fresh_totals(const RowTerms& terms, int j, int count, int exponent) {
    const int body = count / 8 * 8;
    TiedTotals totals = no_totals;
    if (body > 0)
        totals = tied_totals(terms.row + j, terms.sign_bits + j, terms.si, body, exponent);
    const float scale = terms.si * power_of_two(23 - exponent);
    for (int k = j + body; k < j + count && totals.absolute_q >= 0; k++) {
        const TermUnits units = term_units(terms.row[k] * terms.float_signs[k], scale);
        if (units.bad)
            return turned_back;
        add_tied_term(totals, units.lo, units.tie);
    }
    return totals;
}

// The record of the row for binade e, summed from its terms in the state of time t.
TARGET_AVX2 void record_row(RowRecord& record, const RowTerms& terms, int m, int exponent, size_t t) {
    record.binade = exponent;
    record.totals = no_totals;
    record.scale = terms.si * power_of_two(23 - exponent);
    record.reached = t;
    for (int b = 0, j = 0; j < m; b++, j += block_terms) {
        record.blocks[b] = fresh_totals(terms, j, std::min(block_terms, m - j), exponent);
        record.totals = join_tied(record.totals, record.blocks[b]);
    }
#ifdef ENGRAM_AUDIT_KERNELS
    audit_records++;
#endif
}

// The record carried through a change of another row's unit k, whose term
// in this row is now w * si, as the top of the file says: the row's sum of
// lo (total) and its block's. After a change of a tie's column it is summed
// again when next needed.
TARGET_AVX2 inline void carry_record(RowRecord& record, int64_t& total, float w, int k) {
    const TermUnits units = term_units(w, record.scale);
    if (units.tie) {
        record.binade = no_binade;
        return;
    }
    const int64_t change = units.bad ? 0 : 2 * int64_t{units.q};  // a term turned back: so is the row
    record.blocks[k / block_terms].total_q += change;
    total += change;
#ifdef ENGRAM_AUDIT_KERNELS
    audit_changes++;
#endif
}

// A record carried through the changes from the time it is for to time t,
// as a walk from the one to the other meets them (none of the row's own
// unit among them: that drops every record).
TARGET_AVX2 void catch_up(RowRecord& record, const EnergySteps& steps, const float* row, size_t t) {
    for (size_t c = record.reached + 1; c <= t && record.binade != no_binade; c++)
        if (steps.forward[c].unit >= 0)
            carry_record(record, record.totals.total_q, row[steps.forward[c].unit] * steps.forward[c].sign,
                         steps.forward[c].unit);
    for (size_t c = record.reached; c > t && record.binade != no_binade; c--)
        if (steps.backward[c - 1].unit >= 0)
            carry_record(record, record.totals.total_q,
                         row[steps.backward[c - 1].unit] * steps.backward[c - 1].sign,
                         steps.backward[c - 1].unit);
    record.reached = t;
}

// The check of a whole row's blocks at once, each block's bounds after the
// blocks before it (as energy_grid.h's row_totals, the ties before a block
// widening its upper bound): tighter than the row's own sums of negative and
// positive lo, which bound every partial sum too but lie far apart in a row
// of terms of both signs.
bool within_blocks(int64_t units, const TiedTotals* blocks, int m) {
    int64_t before = 0, ties = 0;
    int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
    for (int b = 0; b < step_blocks(m); b++) {
        const TiedTotals& block = blocks[b];
        lowest = std::min(lowest, before + (block.total_q - block.absolute_q) / 2);
        highest = std::max(highest, before + ties + (block.total_q + block.absolute_q) / 2 + block.ties);
        before += block.total_q;
        ties += block.ties;
    }
    return within(units, lowest, highest);
}

#ifdef ENGRAM_AUDIT_KERNELS
bool same_totals(const TiedTotals& a, const TiedTotals& b) {
    return a.absolute_q == b.absolute_q &&
           (a.absolute_q < 0 ||
            (a.total_q == b.total_q && a.ties == b.ties && a.first_parity == b.first_parity &&
             a.last_parity == b.last_parity && a.later == b.later));
}

void audit_record(const RowRecord& record, const RowTerms& terms, int m) {
    std::vector<TiedTotals> again(static_cast<size_t>(step_blocks(m)));
    RowRecord fresh{no_binade, no_totals, 0.0f, again.data(), 0};
    record_row(fresh, terms, m, record.binade, 0);
    audit_records--;
    if (!same_totals(fresh.totals, record.totals))
        audit_mismatches++;
    for (size_t b = 0; b < again.size(); b++)
        if (fresh.totals.absolute_q >= 0 && !same_totals(again[b], record.blocks[b]))
            audit_mismatches++;
}

void audit_chain(const RowTerms& terms, int j, int count, float from, float added) {
    const float again = chain(terms.row + j, terms.float_signs + j, terms.si, count, from);
    if (std::memcmp(&again, &added, sizeof added) != 0)
        audit_mismatches++;
}
#endif

// count terms from column j added to sum on the grid of its binade where
// their check passes; false where it fails.
TARGET_AVX2 bool add_on_grid(const TiedTotals& totals, const RowTerms& terms, int j, int count, float& sum,
                             int exponent) {
    const int64_t units = grid_units(sum, exponent);
    if (!tied_on_grid(units, totals))
        return false;
    const float added = grid_value(units + totals.total_q + tie_units(totals, units), exponent);
#ifdef ENGRAM_AUDIT_KERNELS
    audit_blocks++;
    audit_chain(terms, j, count, sum, added);
#else
    (void)terms, (void)j, (void)count;
#endif
    sum = added;
    return true;
}

// The block of count terms from column j in parts, each on the grid where
// its check passes and by the chain where it fails. Returns the parts chained.
TARGET_AVX2 int add_parts(const RowTerms& terms, int j, int count, float& sum) {
    int chained = 0;
    for (int k = j; k < j + count; k += part_terms) {
        const int part = std::min(part_terms, j + count - k);
        const int exponent = grid_binade(sum);
        if (exponent != no_binade) {
            const TiedTotals totals = fresh_totals(terms, k, part, exponent);
            if (add_on_grid(totals, terms, k, part, sum, exponent))
                continue;
        }
        sum = chain(terms.row + k, terms.float_signs + k, terms.si, part, sum);
        chained++;
    }
    return chained;
}

// The row added to the sum of time t block by block, the state that of t: a
// block's totals from a record where the sum lies in its binade (the records
// carried to t), summed afresh elsewhere; the record not taken last is made
// for the first binade that neither has, as the row is likely to cross into
// it at later times too. Returns the parts chained.
TARGET_AVX2 int walk_row_blocks(EnergySteps& steps, RowRecord* records, const RowRecord* live,
                                const RowTerms& terms, size_t t) {
    const int m = steps.m;
    RowRecord* other = live == &records[0] ? &records[1] : &records[0];
    bool made = false;
    int failed = 0;
    float sum = sum_of(steps, t);
    for (int b = 0, j = 0; j < m; b++, j += block_terms) {
        const int count = std::min(block_terms, m - j);
        const int exponent = grid_binade(sum);
        if (exponent != no_binade) {
            if (live->binade != exponent && other->binade != exponent && !made) {
                record_row(*other, terms, m, exponent, t);
                made = true;
            }
            const RowRecord* kept = live->binade == exponent    ? live
                                    : other->binade == exponent ? other
                                                                : nullptr;
            const TiedTotals totals = kept ? kept->blocks[b] : fresh_totals(terms, j, count, exponent);
#ifdef ENGRAM_AUDIT_KERNELS
            if (kept && totals.absolute_q >= 0 &&
                !same_totals(totals, fresh_totals(terms, j, count, exponent)))
                audit_mismatches++;
#endif
            if (add_on_grid(totals, terms, j, count, sum, exponent))
                continue;
        }
        failed += add_parts(terms, j, count, sum);
    }
    settle(steps, t, sum);
#ifdef ENGRAM_AUDIT_KERNELS
    audit_fallbacks++;
#endif
    return failed;
}

// The chain over terms [j0, j1) of a row for 32 times at once, lane l of
// sums[l / 8] the sum of one time, each term terms[j] times the lane's
// factor: the states that time gives the row and the column, over those the
// terms were made with.
TARGET_AVX2 inline void chain_lanes(__m256* sums, const float* terms, int j0, int j1, const __m256* factors) {
    __m256 a = sums[0], b = sums[1], c = sums[2], d = sums[3];
    for (int j = j0; j < j1; j++) {
        const __m256 term = _mm256_broadcast_ss(terms + j);
        a = _mm256_add_ps(a, _mm256_mul_ps(term, factors[0]));
        b = _mm256_add_ps(b, _mm256_mul_ps(term, factors[1]));
        c = _mm256_add_ps(c, _mm256_mul_ps(term, factors[2]));
        d = _mm256_add_ps(d, _mm256_mul_ps(term, factors[3]));
    }
    sums[0] = a, sums[1] = b, sums[2] = c, sums[3] = d;
}

// Row i added by the chain to the sums of `count` times in ascending order,
// from the state of the first: a term differs between the times only where
// its column changed after the first (its lane's factor then has that
// column's sign over the first's) or the row's own unit did (every factor of
// the lane has it).
TARGET_AVX2 void chain_times(EnergySteps& steps, const float* row, int i, const uint32_t* times, int count) {
    const int m = steps.m;
    float* terms = steps.terms.data();
    for (int j = 0; j < m; j++)
        terms[j] = row[j] * steps.float_signs[static_cast<size_t>(j)];
    // The columns changed after the first time, each with the lanes whose
    // time has it changed an odd number of times; the lanes whose row state
    // is changed.
    struct Changed {
        int column;
        uint32_t lanes;
    };
    Changed changed[chained_span];
    int columns = 0;
    uint32_t row_lanes = 0;
    for (uint32_t t = times[0] + 1; t <= times[count - 1]; t++) {
        const int k = steps.forward[t].unit;
        if (k < 0)
            continue;
        uint32_t lanes = 0;
        for (int l = 0; l < count; l++)
            if (times[l] >= t)
                lanes |= 1u << l;
        if (k == i)
            row_lanes ^= lanes;
        int c = 0;
        while (c < columns && changed[c].column != k)
            c++;
        if (c == columns)
            changed[columns++] = {k, 0};
        changed[c].lanes ^= lanes;
    }
    std::sort(changed, changed + columns,
              [](const Changed& a, const Changed& b) { return a.column < b.column; });
    const float si = steps.float_signs[static_cast<size_t>(i)];
    alignas(32) float start[chained_lanes] = {}, factor[chained_lanes], column[chained_lanes];
    for (int l = 0; l < chained_lanes; l++) {
        if (l < count)
            start[l] = sum_of(steps, times[l]);
        factor[l] = (row_lanes >> l & 1) ? -si : si;
    }
    __m256 sums[4], factors[4], column_factors[4];
    for (int v = 0; v < 4; v++) {
        sums[v] = _mm256_load_ps(start + 8 * v);
        factors[v] = _mm256_load_ps(factor + 8 * v);
    }
    int j = 0;
    for (int c = 0; c < columns; c++) {
        chain_lanes(sums, terms, j, changed[c].column, factors);
        for (int l = 0; l < chained_lanes; l++)
            column[l] = (changed[c].lanes >> l & 1) ? -factor[l] : factor[l];
        for (int v = 0; v < 4; v++)
            column_factors[v] = _mm256_load_ps(column + 8 * v);
        chain_lanes(sums, terms, changed[c].column, changed[c].column + 1, column_factors);
        j = changed[c].column + 1;
    }
    chain_lanes(sums, terms, j, m, factors);
    alignas(32) float added[chained_lanes];
    for (int v = 0; v < 4; v++)
        _mm256_store_ps(added + 8 * v, sums[v]);
    for (int l = 0; l < count; l++) {
#ifdef ENGRAM_AUDIT_KERNELS
        audit_chained++;
        std::vector<float> state(steps.float_signs.begin(), steps.float_signs.begin() + m);
        for (uint32_t t = times[0] + 1; t <= times[l]; t++)
            if (steps.forward[t].unit >= 0)
                state[static_cast<size_t>(steps.forward[t].unit)] = steps.forward[t].sign;
        const float again = chain(row, state.data(), state[static_cast<size_t>(i)], m, start[l]);
        if (std::memcmp(&again, &added[l], sizeof again) != 0)
            audit_mismatches++;
#endif
        settle(steps, times[l], added[l]);
    }
}

// The times left to the chain across times, in groups from the state of
// their first; the state is that of the time it was at again after.
TARGET_AVX2 void chain_left_times(EnergySteps& steps, const float* row, int i) {
    std::vector<uint32_t>& times = steps.chained;
    std::sort(times.begin(), times.end());
    const size_t home = steps.reached;
    for (size_t g = 0; g < times.size();) {
        move_state(steps, times[g]);
        size_t end = g + 1;
        while (end < times.size() && end - g < chained_lanes && times[end] - times[g] < chained_span)
            end++;
        chain_times(steps, row, i, times.data() + g, static_cast<int>(end - g));
        g = end;
    }
    move_state(steps, home);
}

// The times on from position p (in the walk's order) whose sum the live
// record adds whole: each change of another row's unit carried (its term no
// tie), the sum in the record's binade, the check of the row's sums of lo
// passing. Returns the first position it does not take, with carried set
// where the change before that time is carried.
template <bool forward>
TARGET_AVX2 size_t add_rows(EnergySteps& steps, const float* row, int i, RowRecord& live, int64_t& sum_of_lo,
                            size_t p, bool& carried) {
    const StepChange* changes = forward ? steps.forward.data() : steps.backward.data();
    const int32_t* binades = steps.binades.data();
    int64_t* units = steps.units.data();
    float* float_signs = steps.float_signs.data();
    float* sign_bits = steps.sign_bits.data();
    TiedTotals* blocks = live.blocks;
    const size_t times = steps.units.size();
    const int binade = live.binade;
    const float scale = live.scale;
    const int64_t absolute = live.totals.absolute_q, ties = live.totals.ties, later = live.totals.later;
    const int64_t first_parity = live.totals.first_parity;
    int64_t total = sum_of_lo;
    carried = false;
    for (; p < times; p++) {
        const size_t t = forward ? p : times - 1 - p;
        const StepChange change = changes[t];
        if (change.unit >= 0) {
            if (change.unit == i)
                break;
            const TermUnits units_k = term_units(row[change.unit] * change.sign, scale);
            if (units_k.tie)
                break;
            float_signs[change.unit] = change.sign;
            sign_bits[change.unit] = change.sign < 0.0f ? -0.0f : 0.0f;
            const int64_t step = units_k.bad ? 0 : 2 * int64_t{units_k.q};  // turned back: so is the row
            total += step;
            blocks[change.unit / block_terms].total_q += step;
#ifdef ENGRAM_AUDIT_KERNELS
            audit_changes++;
#endif
        }
        carried = true;
        steps.reached = t;
        if (binades[t] != binade || absolute < 0)
            break;
        const int64_t start = units[t];
        // sums of lo and of |lo| have one parity: their half is a shift
        const int64_t lowest = start + ((total - absolute) >> 1),
                      highest = start + ((total + absolute) >> 1) + ties;
        if (start > 0 ? lowest < lowest_grid || highest > highest_grid
                      : highest > -lowest_grid || lowest < -highest_grid)
            break;
        const int64_t after = start + total + (ties == 0 ? 0 : ((start & 1) ^ first_parity) + later);
        if (after == highest_grid || after == -highest_grid)
            break;
#ifdef ENGRAM_AUDIT_KERNELS
        audit_rows++;
        live.totals.total_q = total;
        audit_record(live, RowTerms{row, float_signs, sign_bits, live.scale < 0.0f ? -1.0f : 1.0f}, steps.m);
        audit_chain(RowTerms{row, float_signs, sign_bits, live.scale < 0.0f ? -1.0f : 1.0f}, 0, steps.m,
                    grid_value(start, binade), grid_value(after, binade));
#endif
        units[t] = after;
        carried = false;
    }
    sum_of_lo = total;
    return p;
}

// Row i added to the sum of every time, the times walked from the one whose
// state the walk holds to the other end: a record made for each binade the
// times' sums start the row in (two kept), carried through each change, the
// one taken last at once and the other when next taken. A time whose check
// fails walks the row block by block, or, after another such time, is left
// to the chain across times.
template <bool forward>
TARGET_AVX2 void walk_row(EnergySteps& steps, const float* W, int n, int i) {
    const int m = steps.m;
    const float* row = W + at(i, n);
    const StepChange* changes = forward ? steps.forward.data() : steps.backward.data();
    RowTerms terms{row, steps.float_signs.data(), steps.sign_bits.data(),
                   steps.float_signs[static_cast<size_t>(i)]};
    RowRecord records[2] = {{no_binade, no_totals, 0.0f, steps.blocks.data(), 0},
                            {no_binade, no_totals, 0.0f, steps.blocks.data() + step_blocks(m), 0}};
    RowRecord* live = &records[0];  // the record taken last, carried at once
    int64_t total = 0;              // its sum of lo, kept here meanwhile
    uint32_t failed = 0;            // the times in a row whose check failed, up to the last
    bool wild = false;              // the last walk of the row block by block chained several parts
    size_t made = 0;                // the records made
    steps.chained.clear();
    const size_t times = steps.units.size();
    for (size_t p = 0; p < times; p++) {
        bool carried = false;
        if (live->binade != no_binade) {
            p = add_rows<forward>(steps, row, i, *live, total, p, carried);
            if (p == times)
                break;
        }
        const size_t t = forward ? p : times - 1 - p;
        const StepChange change = changes[t];
        if (change.unit >= 0 && !carried) {
            set_unit(steps, change);
            if (change.unit == i) {
                terms.si = change.sign;
                records[0].binade = records[1].binade = no_binade;
            } else if (live->binade != no_binade) {
                carry_record(*live, total, row[change.unit] * change.sign, change.unit);
            }
        }
        steps.reached = t;
        live->totals.total_q = total;
        live->reached = t;
        const int exponent = steps.binades[t];
        if (exponent != no_binade && live->binade != exponent) {
            RowRecord* other = live == &records[0] ? &records[1] : &records[0];
            if (other->binade == exponent)
                catch_up(*other, steps, row, t);
            if (other->binade == exponent) {
                live = other;
            } else if (failed == 0 || made <= spare_records + p / retry_records) {
                live = other;  // otherwise a record would hardly serve
                record_row(*live, terms, m, exponent, t);
                made++;
            }
            total = live->totals.total_q;
        }
        if (exponent != no_binade && live->binade == exponent) {
            const TiedTotals& row_totals = live->totals;
            const int64_t units = steps.units[t];
            if (row_totals.absolute_q >= 0 &&
                (tied_on_grid(units, row_totals) || within_blocks(units, live->blocks, m))) {
                const int64_t after = units + total + tie_units(row_totals, units);
#ifdef ENGRAM_AUDIT_KERNELS
                audit_rows++;
                audit_record(*live, terms, m);
                audit_chain(terms, 0, m, grid_value(units, exponent), grid_value(after, exponent));
#endif
                settle(steps, t, grid_value(after, exponent));
                failed = 0;
                continue;
            }
        }
        if (failed++ > 0 && wild) {
            steps.chained.push_back(static_cast<uint32_t>(t));
        } else {
            RowRecord* other = live == &records[0] ? &records[1] : &records[0];
            if (other->binade != no_binade)
                catch_up(*other, steps, row, t);
            wild = walk_row_blocks(steps, records, live, terms, t) >= wild_blocks;
        }
    }
    if (!steps.chained.empty())
        chain_left_times(steps, row, i);
}

#endif  // ENGRAM_X86_PATHS

}  // namespace

void start_energy_steps(EnergySteps& steps, const int16_t* start, int n, int m, const int32_t* changed,
                        size_t first, size_t last, int inverting) {
    steps = EnergySteps{};
    steps.m = m > 0 ? m : 0;
    steps.on_grid = steps.m > 0 && cpu_has_avx2();
    const size_t times = last >= first ? last - first + 1 : 0;
    if (!steps.on_grid) {  // each state summed by energy_sum in finish_energy_steps
        steps.inverting = inverting;
        steps.start.assign(start, start + n);
        for (size_t c = 0; c < first; c++)
            change_state(steps.start, changed[c], inverting);
        steps.changed.assign(changed + first, changed + first + (times > 0 ? times - 1 : 0));
        return;
    }
    // The inversions are left out, and the changes of units outside the sum:
    // every term holds two states of the sum, so the sums of a state and of
    // its negation are the same.
    const size_t units = static_cast<size_t>(steps.m);
    steps.float_signs.resize(units);
    for (size_t j = 0; j < units; j++)
        steps.float_signs[j] = start[j];
    for (size_t c = 0; c < first; c++)
        if (changed[c] < steps.m)
            steps.float_signs[static_cast<size_t>(changed[c])] =
                -steps.float_signs[static_cast<size_t>(changed[c])];
    steps.sign_bits.resize(units);
    for (size_t j = 0; j < units; j++)
        steps.sign_bits[j] = steps.float_signs[j] < 0.0f ? -0.0f : 0.0f;
    steps.forward.assign(times, StepChange{-1, 0.0f});
    steps.backward.assign(times, StepChange{-1, 0.0f});
    std::vector<float> state = steps.float_signs;
    for (size_t t = 1; t < times; t++) {
        const int unit = changed[first + t - 1];
        if (unit >= steps.m)
            continue;
        steps.backward[t - 1] = StepChange{unit, state[static_cast<size_t>(unit)]};
        state[static_cast<size_t>(unit)] = -state[static_cast<size_t>(unit)];
        steps.forward[t] = StepChange{unit, state[static_cast<size_t>(unit)]};
    }
    steps.reached = 0;
    steps.units.assign(times, 0);
    steps.binades.assign(times, no_binade);
    steps.sums.assign(times, 0.0f);
    steps.blocks.resize(2 * static_cast<size_t>(step_blocks(steps.m)));
    steps.terms.resize(units);
}

void sum_energy_step_rows(EnergySteps& steps, const float* W, int n, int i0, int i1) {
#ifdef ENGRAM_X86_PATHS
    if (steps.on_grid)
        for (int i = i0; i < i1; i++) {
            if (steps.reached == 0)
                walk_row<true>(steps, W, n, i);
            else
                walk_row<false>(steps, W, n, i);
        }
#else
    (void)steps, (void)W, (void)n, (void)i0, (void)i1;
#endif
}

void finish_energy_steps(const EnergySteps& steps, const float* W, int n, float* sums) {
    if (steps.on_grid) {
        for (size_t t = 0; t < steps.units.size(); t++)
            sums[t] = sum_of(steps, t);
        return;
    }
    std::vector<int16_t> state = steps.start;
    sums[0] = energy_sum(W, n, state.data(), steps.m);
    for (size_t c = 0; c < steps.changed.size(); c++) {
        change_state(state, steps.changed[c], steps.inverting);
        sums[c + 1] = energy_sum(W, n, state.data(), steps.m);
    }
}

#ifdef ENGRAM_AUDIT_KERNELS
EnergyStepsAudit energy_steps_audit() {
    return {audit_rows.load(),    audit_blocks.load(),  audit_mismatches.load(), audit_fallbacks.load(),
            audit_chained.load(), audit_records.load(), audit_changes.load()};
}

void reset_energy_steps_audit() {
    audit_rows = 0;
    audit_blocks = 0;
    audit_mismatches = 0;
    audit_fallbacks = 0;
    audit_chained = 0;
    audit_records = 0;
    audit_changes = 0;
}
#endif

}  // namespace fast
