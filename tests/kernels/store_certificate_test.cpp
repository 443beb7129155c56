// The certificate's margin, hit on purpose. Projection updates are built so
// that their exact value x = r d / s + w lies a chosen distance from a float
// midpoint while r d / s nearly cancels w (by factors 2^4 to 2^21). There the
// defining form itself rounds twice (r d / s to 64 bits, then the sum to
// float) and lands on the other side of the midpoint whenever x lies closer
// to it than the first rounding's error, which grows with the cancellation;
// a double form without the margin gives the correctly rounded float
// instead. Every such lane must fail the grid test, and the kernels must give
// the defining bits on every path; lanes just outside the margin must pass.
#include "kernels/store_certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "float_bits.h"
#include "kernels/fast_store.h"
#include "kernels/reference.h"
#include "store_sets.h"

namespace {

// One update's inputs, x = r d / s + w, with where x lies: `distance`
// double units of x's binade from the midpoint between the floats `below`
// and `above` (its side given by the sign).
struct Update {
    float r, d, s, w;
    float below, above;
    double distance;
};

int64_t modular_inverse(int64_t a, int64_t m) {
    int64_t t = 0, next_t = 1, g = m, next_g = a % m;
    while (next_g != 0) {
        const int64_t q = g / next_g;
        t -= q * next_t;
        std::swap(t, next_t);
        g -= q * next_g;
        std::swap(g, next_g);
    }
    return g == 1 ? (t % m + m) % m : -1;
}

// With r = R 2^-23, d = D 2^-24, s = S 2^-24, w = V 2^-23 (integers below
// 2^24): x = N 2^-23 / S, N = R D + V S. The midpoint M = (2J + 1) 2^(-23-h)
// (2J + 1 of 25 bits) gives x - M = 2^-23 Q / (S 2^h) for Q = N 2^h - S (2J + 1),
// and Q odd fixes 2J + 1 mod 2^h; then R = N / D mod S and V = (N - R D) / S.
// |r d / s| is then about 2^h |x|: the larger h, the heavier the
// cancellation. Returns false when these integers fit no floats.
bool build_update(int64_t D, int64_t S, int h, int64_t Q, std::mt19937_64& rng, Update& u) {
    const int64_t modulus = int64_t{1} << h;
    const int64_t odd =
        ((-Q % modulus + modulus) % modulus) * modular_inverse(S % modulus, modulus) % modulus;
    // 2J + 1 = odd + t 2^h in [2^24, 2^25)
    const int64_t t_low = ((int64_t{1} << 24) - odd + modulus - 1) / modulus;
    const int64_t t_high = ((int64_t{1} << 25) - 1 - odd) / modulus;
    if (t_low > t_high)
        return false;
    const int64_t J2 = odd + modulus * (t_low + int64_t(rng() % uint64_t(t_high - t_low + 1)));
    const int64_t N = (S * J2 + Q) / modulus;
    const int64_t D_inverse = modular_inverse(D, S);
    if (D_inverse < 0)
        return false;
    const int64_t R = (N % S) * D_inverse % S;
    const int64_t V = (N - R * D) / S;
    if (R < S / 4 || (N - R * D) % S != 0 || V <= -(int64_t{1} << 24) || V >= (int64_t{1} << 24))
        return false;
    u.r = std::ldexp(float(R), -23);
    u.d = std::ldexp(float(D), -24);
    u.s = std::ldexp(float(S), -24);
    u.w = std::ldexp(float(V), -23);
    u.below = std::ldexp(float((J2 - 1) / 2), -22 - h);
    u.above = std::ldexp(float((J2 + 1) / 2), -22 - h);
    u.distance = double(Q) * 0x1p28 / double(S);
    return true;
}

// The defining form, and what a certificate that trusted its double form
// everywhere would store: the FMA paths' double pair, the portable sum.
float defining(const Update& u) {
    return static_cast<float>(Extended(u.r) * Extended(u.d) / Extended(u.s) + Extended(u.w));
}
double fma_form(const Update& u) {
    const double high = double(u.d) / double(u.s);
    const double low = std::fma(-high, double(u.s), double(u.d)) / double(u.s);
    return std::fma(double(u.r), low, std::fma(double(u.r), high, double(u.w)));
}
double portable_form(const Update& u) {
    return double(u.r) * (double(u.d) / double(u.s)) + double(u.w);
}

// Updates for one pair (D, S): x at |Q| 2^28 / S double units from a
// midpoint for Q drawn log-uniformly up to 2^max_q_bits, on either side,
// with cancellation 2^h for h in [h_low, h_high].
std::vector<Update> updates_for(int64_t D, int64_t S, int count, int h_low, int h_high, int max_q_bits,
                                std::mt19937_64& rng) {
    std::vector<Update> updates;
    while (int(updates.size()) < count) {
        const int h = h_low + int(rng() % uint64_t(h_high - h_low + 1));
        const int64_t magnitude = 2 * int64_t(rng() % (uint64_t{1} << (rng() % uint64_t(max_q_bits)))) + 1;
        Update u;
        if (build_update(D, S, h, (rng() & 1) ? magnitude : -magnitude, rng, u))
            updates.push_back(u);
    }
    return updates;
}

// Updates under cancellation 2^26 to 2^30, x between 2^9 and 2^(h - 16)
// odd steps of ~2^4 units from a midpoint: beyond the margin, within the
// defining form's first rounding error.
std::vector<Update> beyond_magnitude_test(int64_t D, int64_t S, int count, std::mt19937_64& rng) {
    std::vector<Update> updates;
    while (int(updates.size()) < count) {
        const int h = 26 + int(rng() % 5);
        const int bits = 9 + int(rng() % uint64_t(h - 16 - 9));
        const int64_t magnitude = (int64_t{1} << bits) + 2 * int64_t(rng() % (uint64_t{1} << (bits - 1))) + 1;
        Update u;
        if (build_update(D, S, h, (rng() & 1) ? magnitude : -magnitude, rng, u))
            updates.push_back(u);
    }
    return updates;
}

// Updates at distances just beyond the margin, 2^13 + 2^10 to 2^13 + 2^11
// double units (a little more than the portable form's error beyond it).
std::vector<Update> beyond_margin(int64_t D, int64_t S, int count, int h_low, int h_high,
                                  std::mt19937_64& rng) {
    std::vector<Update> updates;
    const int64_t first = int64_t(std::ceil((0x1p13 + 0x1p10) * double(S) * 0x1p-28)) | 1;
    while (int(updates.size()) < count) {
        const int h = h_low + int(rng() % uint64_t(h_high - h_low + 1));
        const int64_t magnitude = first + 2 * int64_t(rng() % uint64_t(first / 18 + 1));
        Update u;
        if (build_update(D, S, h, (rng() & 1) ? magnitude : -magnitude, rng, u))
            updates.push_back(u);
    }
    return updates;
}

// Rows of a pattern of ones, squared norm s; row `at` of `rows` holds the
// updates as pairs (w, -w) with residuals (r, -r), so that every second
// partial sum is 0, and a last weight c = 1 - d, so that the row's
// difference is d. Every other row holds pairs (1/4, -1/4) and a last
// weight 1: its difference is 0 and its weights stay as they are, lanes that
// every test of the certificate passes (so that no fix-up of a column redoes
// the lanes of row `at` as a side effect). The kernels on every path against
// the defining loop; returns the defining row `at`. inside_margin tells
// whether the updates lie within the grid test's margin or just outside it.
std::vector<float> check_rows(const std::vector<Update>& updates, int rows, int at, bool inside_margin) {
    const float d = updates[0].d, s = updates[0].s;
    // pairs (1/4, -1/4) of residual 0 fill every row up to the rows' count,
    // each row a unit of the pattern
    const int pairs = std::max(int(updates.size()), rows / 2);
    const int n = 2 * pairs + 1;
    std::vector<float> W, residual;
    for (int e = 0; e < pairs; e++) {
        const float r = e < int(updates.size()) ? updates[size_t(e)].r : 0.0f;
        residual.insert(residual.end(), {r, -r});
    }
    residual.push_back(1.0f);
    for (int k = 0; k < rows; k++) {
        for (int e = 0; e < pairs; e++) {
            const float w = k == at && e < int(updates.size()) ? updates[size_t(e)].w : 0.25f;
            W.insert(W.end(), {w, -w});
        }
        W.push_back(k == at ? 1.0f - d : 1.0f);
    }
    const PatternSet set = set_of({std::vector<float>(size_t(n), 1.0f)}, {residual}, {s});
    std::vector<float> expected = W;
    reference::project_rows(expected.data(), n, set.vector_ptrs.data(), set.residual_ptrs.data(),
                            set.norms.data(), 1, 0, rows, nullptr);
    for (fast::StorePath path : store_paths()) {
        AuditScope audit;
        std::vector<float> got = W;
        fast_project(got, set, 1, 16, path, 0, rows);
        EXPECT_TRUE(same_bits(got, expected, n)) << path_name(path) << ", row " << at << " of " << rows;
        EXPECT_TRUE(audit.clean()) << path_name(path);
        // Audit build: inside the margin, lanes reached the fix-up and fell
        // back to the defining form; just outside, the vector paths certified
        // every lane.
        if (inside_margin) {
            EXPECT_TRUE(audit.fell_back()) << path_name(path);
        } else if (path != fast::StorePath::portable) {
            EXPECT_EQ(audit.counts().rechecked, 0u) << path_name(path);
        }
    }
    return std::vector<float>(expected.begin() + size_t(at) * size_t(n),
                              expected.begin() + size_t(at + 1) * size_t(n));
}

// Row 0 of a one-row matrix.
std::vector<float> check_row(const std::vector<Update>& updates, bool inside_margin = true) {
    return check_rows(updates, 1, 0, inside_margin);
}

// Pairs (D, S) of odd, coprime integers of 24 bits: d in [1/2, 1), s in [1/2, 1).
std::vector<std::pair<int64_t, int64_t>> row_setups(std::mt19937_64& rng, int count) {
    std::vector<std::pair<int64_t, int64_t>> setups;
    while (int(setups.size()) < count) {
        const int64_t D = int64_t((uint64_t{1} << 23) | (rng() & 0x7FFFFF)) | 1;
        const int64_t S = int64_t((uint64_t{1} << 23) | (rng() & 0x7FFFFF)) | 1;
        if (modular_inverse(D, S) >= 0)
            setups.emplace_back(D, S);
    }
    return setups;
}

// The FMA paths' lanes: cancellation up to 2^21, within the magnitude test's
// 2^23. The defining form misrounds x up to 2^-64 |r d / s| from a midpoint,
// hundreds of double units; the double pair does not.
TEST(StoreCertificate, ProjectionUnderCancellationInsideTheMargin) {
    std::mt19937_64 rng(17);
    int misrounded = 0, far_out = 0;  // far out: beyond 2^6 units
    for (const auto& [D, S] : row_setups(rng, 48)) {
        const std::vector<Update> updates = updates_for(D, S, 128, 12, 21, 9, rng);
        const std::vector<float> expected = check_row(updates);
        for (size_t e = 0; e < updates.size(); e++) {
            const Update& u = updates[e];
            const float by_pair = static_cast<float>(fma_form(u));
            ASSERT_EQ(bits_of(expected[2 * e]), bits_of(defining(u)));
            // x is at least 16 units from the midpoint: the pair rounds it right.
            ASSERT_EQ(bits_of(by_pair), bits_of(u.distance > 0 ? u.above : u.below));
            if (by_pair == expected[2 * e])
                continue;
            misrounded++;
            far_out += std::fabs(u.distance) > 0x1p6;
            EXPECT_TRUE(fast::near_midpoint(fma_form(u)))
                << "a lane the grid test must stop, " << u.distance << " units from the midpoint";
        }
    }
    // The cases are there to be met: the defining form misrounds at 16 units
    // and more, where a margin narrowed to 2^4 would let them through, and
    // some beyond 2^6.
    EXPECT_GT(misrounded, 200);
    EXPECT_GT(far_out, 20);
}

// The portable path's lanes: cancellation up to 2^8, within its magnitude
// test (2^10); its double sum is off by up to 2^-52 |r d / s|, and rounds to
// the other side of midpoints up to hundreds of units away.
TEST(StoreCertificate, PortableProjectionUnderCancellationInsideTheMargin) {
    std::mt19937_64 rng(29);
    int misrounded = 0, far_out = 0;  // far out: beyond 2^6 units
    for (const auto& [D, S] : row_setups(rng, 48)) {
        const std::vector<Update> updates = updates_for(D, S, 128, 4, 8, 6, rng);
        const std::vector<float> expected = check_row(updates);
        for (size_t e = 0; e < updates.size(); e++) {
            const Update& u = updates[e];
            if (static_cast<float>(portable_form(u)) == expected[2 * e])
                continue;
            misrounded++;
            far_out += std::fabs(u.distance) > 0x1p6;
            EXPECT_TRUE(fast::near_midpoint(portable_form(u)))
                << "a lane the grid test must stop, " << u.distance << " units from the midpoint";
        }
    }
    EXPECT_GT(misrounded, 200);
    EXPECT_GT(far_out, 5);
}

// Heavier cancellation than the magnitude test lets through (2^26 to 2^30):
// the defining form misrounds x far beyond the grid test's margin, and only
// the magnitude test keeps those lanes from the double pair.
TEST(StoreCertificate, ProjectionUnderCancellationBeyondTheMagnitudeTest) {
    std::mt19937_64 rng(53);
    int misrounded_beyond_margin = 0;
    for (const auto& [D, S] : row_setups(rng, 64)) {
        const std::vector<Update> updates = beyond_magnitude_test(D, S, 128, rng);
        const std::vector<float> expected = check_row(updates);
        for (size_t e = 0; e < updates.size(); e++) {
            const Update& u = updates[e];
            ASSERT_EQ(bits_of(expected[2 * e]), bits_of(defining(u)));
            misrounded_beyond_margin +=
                static_cast<float>(fma_form(u)) != expected[2 * e] && !fast::near_midpoint(fma_form(u));
        }
    }
    EXPECT_GT(misrounded_beyond_margin, 20);
}

// Just beyond 2^13 units, under the heaviest cancellation each path's
// magnitude test lets through: the lanes pass the grid test, and the double
// forms are right.
TEST(StoreCertificate, ProjectionUnderCancellationJustOutsideTheMargin) {
    std::mt19937_64 rng(41);
    for (const auto& [D, S] : row_setups(rng, 8)) {
        for (const auto& [h_low, h_high] : {std::pair{18, 21}, std::pair{6, 8}}) {
            const std::vector<Update> updates = beyond_margin(D, S, 64, h_low, h_high, rng);
            const std::vector<float> expected = check_row(updates, false);
            for (size_t e = 0; e < updates.size(); e++) {
                const Update& u = updates[e];
                const double v = h_high > 10 ? fma_form(u) : portable_form(u);
                EXPECT_FALSE(fast::near_midpoint(v)) << u.distance << " units from the midpoint";
                EXPECT_EQ(bits_of(static_cast<float>(v)), bits_of(expected[2 * e]));
            }
        }
    }
}

// The lanes each test of the certificate exists for, at every row of a
// block: a row's own magnitude bound, its own coefficient in the fix-up and
// its own grid test, wherever the row sits among the 16 a block holds (the
// first panel of eight or the second, any lane of either) and in a block
// that the range leaves part-filled. Row `at` holds updates that a path's
// double form gets wrong: beyond the grid test's margin under heavier
// cancellation than the magnitude test lets through (only the row's own
// magnitude bound stops them; a bound taken from a row whose difference is
// 0, as the other rows' are, stops nothing), and within the margin (only the
// grid test and the fix-up stop them), for the FMA paths' double pair and
// for the portable sum.
TEST(StoreCertificate, CancellationAtEveryRowOfABlock) {
    std::mt19937_64 rng(61);
    struct Kind {
        const char* name;
        int h_low, h_high, max_q_bits;  // as updates_for takes them; 0: beyond_magnitude_test
        bool flagged;                   // the grid test flags the lanes: within the margin
        double (*form)(const Update&);
    };
    const Kind kinds[] = {
        {"FMA pair beyond the margin", 0, 0, 0, false, fma_form},
        {"portable sum beyond the margin", 12, 30, 20, false, portable_form},
        {"FMA pair inside the margin", 12, 21, 9, true, fma_form},
        {"portable sum inside the margin", 4, 8, 6, true, portable_form},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Updates of one row (one d, one s) that the kind's double form
        // rounds to another float than the defining form.
        std::vector<Update> updates;
        for (int tries = 0; updates.size() < 6 && tries < 400; tries++) {
            const auto [D, S] = row_setups(rng, 1)[0];
            updates.clear();
            const std::vector<Update> candidates =
                kind.h_low == 0 ? beyond_magnitude_test(D, S, 256, rng)
                                : updates_for(D, S, 256, kind.h_low, kind.h_high, kind.max_q_bits, rng);
            for (const Update& u : candidates) {
                const double v = kind.form(u);
                if (updates.size() < 6 && static_cast<float>(v) != defining(u) &&
                    fast::near_midpoint(v) == kind.flagged)
                    updates.push_back(u);
            }
        }
        ASSERT_EQ(updates.size(), 6u) << "the cases are there to be met";
        for (int at = 0; at < 16; at++)
            check_rows(updates, 16, at, true);
        for (int at = 16; at < 21; at++)
            check_rows(updates, 21, at, true);  // the second block holds five rows
    }
}

}  // namespace
