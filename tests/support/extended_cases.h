// Every operation and form of the extended type that the program uses, with
// operand sets biased to the hard cases (ties and near-ties at both rounding
// steps, cancellation, subnormals, the ends of the range, infinities and
// NaNs), for holding the software type against the x87 bit for bit. The
// operands come from integer arithmetic alone, so that every machine makes
// the same ones from the same seed, and each draw has a statement of its own
// wherever two would meet in a call's arguments (evaluated right to left on
// x86-64 and left to right on ARM by gcc) or an operator's operands.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "numeric.h"
#include "soft_extended.h"

namespace extended_cases {

// splitmix64: a small generator that is the same everywhere.
struct Rng {
    uint64_t state;
    uint64_t operator()() {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>((*this)() % static_cast<uint64_t>(n)); }
    bool coin() { return ((*this)() & 1) != 0; }
};

// A result's bits: a float's or double's in low, an extended value's
// significand in low and its sign and exponent in high.
struct Bits {
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const Bits&) const = default;
};

// Raw operands, read as each operation says.
struct Case {
    uint64_t a = 0, b = 0, c = 0, d = 0;
};

inline float as_float(uint64_t bits) {
    return std::bit_cast<float>(static_cast<uint32_t>(bits));
}
inline double as_double(uint64_t bits) {
    return std::bit_cast<double>(bits);
}
inline uint64_t float_bits(float x) {
    return std::bit_cast<uint32_t>(x);
}
inline uint64_t double_bits(double x) {
    return std::bit_cast<uint64_t>(x);
}

// Extended values from and to their x87 layout: the significand, then the
// sign and exponent.
template <class X>
X extended_from(uint64_t significand, uint64_t sign_exponent) {
    if constexpr (std::is_same_v<X, SoftExtended>) {
        X x;
        x.significand = significand;
        x.sign_exponent = static_cast<uint16_t>(sign_exponent);
        return x;
    } else {
        X x{};
        std::memcpy(&x, &significand, 8);
        const uint16_t top = static_cast<uint16_t>(sign_exponent);
        std::memcpy(reinterpret_cast<char*>(&x) + 8, &top, 2);
        return x;
    }
}
template <class X>
Bits extended_bits(X x) {
    if constexpr (std::is_same_v<X, SoftExtended>) {
        return {x.significand, x.sign_exponent};
    } else {
        Bits b;
        std::memcpy(&b.low, &x, 8);
        uint16_t top;
        std::memcpy(&top, reinterpret_cast<const char*>(&x) + 8, 2);
        b.high = top;
        return b;
    }
}

// ---- operands ----

constexpr uint32_t float_quiet_nan = 0x7FC00000;

inline uint32_t float_with(bool negative, int biased, uint32_t fraction) {
    return (negative ? 0x80000000u : 0) | static_cast<uint32_t>(biased) << 23 | (fraction & 0x7FFFFF);
}

// Floats of every kind, NaNs quiet (signalling ones never reach the forms:
// the program makes none, and the x87 treats them by instruction).
inline uint32_t any_float(Rng& rng) {
    const bool negative = rng.coin();
    const uint32_t random = static_cast<uint32_t>(rng());
    switch (rng.below(14)) {
    case 0: {  // any bits
        uint32_t x = random;
        if ((x & 0x7F800000) == 0x7F800000 && (x & 0x7FFFFF))
            x |= 0x400000;
        return x;
    }
    case 1: return float_with(negative, 127, 0);                                     // +-1
    case 2: return float_with(negative, 0, 0);                                       // +-0
    case 3: return float_with(negative, 100 + rng.below(54), random << 17);          // few bits
    case 4: return float_with(negative, 60 + rng.below(130), random);                // wide exponents
    case 5: return float_with(negative, 0, random);                                  // subnormal
    case 6: return float_with(negative, 1 + rng.below(3), random);                   // least normals
    case 7: return float_with(negative, 252 + rng.below(3), random);                 // near overflow
    case 8: return float_with(negative, 255, 0);                                     // infinite
    case 9: return float_with(negative, 255, 0x400000 | (rng.coin() ? 0 : random));  // NaN
    case 10: {                                                                       // next to 2^k
        const uint32_t fraction = rng.coin() ? 0x7FFFFF : 1;
        return float_with(negative, 110 + rng.below(30), fraction);
    }
    case 11: return float_with(negative, 120 + rng.below(14), random & ~0xFFFu);  // trailing zeros
    default: return float_with(negative, 118 + rng.below(16), random);            // ordinary
    }
}

// A float near 1 that has its few low bits: 2^e (1 + k 2^-23) for small k.
inline float near_one(Rng& rng, int e) {
    const uint32_t k = static_cast<uint32_t>(rng.below(64));
    const uint32_t fraction = rng.coin() ? k : 0x7FFFFF - k;
    const bool negative = rng.coin();
    return as_float(float_with(negative, 127 + e, fraction));
}

// Three floats a, b, c with a * b within a tiny relative amount of half c's
// spacing: a * b + c lies next to a float midpoint, closer than the extended
// spacing or near it, so that both roundings are tested hard.
inline Case near_midpoint_sum(Rng& rng) {
    const int e = rng.below(60) - 30;
    const uint32_t fraction = static_cast<uint32_t>(rng());
    const float c = as_float(float_with(rng.coin(), 127 + e, fraction));
    // a b = half c's spacing times (1 - u^2), u = 2^-j: from 2^-24 down to 2^-48
    const float u = as_float(float_with(false, 127 - 12 - rng.below(13), 0));
    const float s = rng.coin() ? 1.0f : -1.0f;
    const float b = 1.0f + s * u;
    float a = as_float(float_with(false, 127 + e - 24, 0)) * (1.0f - s * u);
    if (rng.below(4) == 0)
        a = as_float(float_bits(a) + static_cast<uint64_t>(rng.coin() ? 1 : -1));
    if (rng.below(4) == 0)
        a = a * 3.0f;  // a spacing and a half: the next midpoint
    if (rng.coin())
        a = -a;
    return {float_bits(a), float_bits(b), float_bits(c), 0};
}

// r, d, s, w for the projection form with r d / s next to half w's spacing:
// s a small odd number that r carries as a factor (the quotient exact) or
// misses by a little (inexact, with its sticky bits).
inline Case near_midpoint_projection(Rng& rng) {
    const Case sum = near_midpoint_sum(rng);
    const float odd = static_cast<float>(1 + 2 * rng.below(6));
    const float power = as_float(float_with(false, 127 + rng.below(5) - 2, 0));
    float r = as_float(sum.a) * odd * power;
    if (rng.coin())
        r = as_float(float_bits(r) + static_cast<uint64_t>(rng.below(3) - 1));
    return {float_bits(r), sum.b, float_bits(odd * power), sum.c};
}

inline int16_t any_state(Rng& rng) {
    if (rng.below(8) == 0)
        return static_cast<int16_t>(rng());
    return rng.coin() ? int16_t{1} : int16_t{-1};
}

inline int any_units(Rng& rng) {
    switch (rng.below(4)) {
    case 0: return 1 << rng.below(15);
    case 1: return 1 + rng.below(64);
    default: return 1 + rng.below(16383);
    }
}

inline uint64_t any_double(Rng& rng) {
    const uint64_t random = rng();
    const uint64_t sign = rng.coin() ? uint64_t{1} << 63 : 0;
    switch (rng.below(7)) {
    case 0: return random;
    case 1: return sign | (random & 0xFFFFFFFFFFFFFu);                                           // subnormal
    case 2: return sign | uint64_t{0x7FF} << 52 | (rng.coin() ? 0 : random & 0xFFFFFFFFFFFFFu);  // inf, NaN
    case 3: return sign | static_cast<uint64_t>(1000 + rng.below(48)) << 52 | (random & ~uint64_t{0x7FF});
    case 4: return sign | static_cast<uint64_t>(rng.below(2047)) << 52 | (random & 0xFFFFFFFFFFFFFu);
    default: return double_bits(static_cast<double>(as_float(any_float(rng))));
    }
}

inline uint64_t any_integer(Rng& rng) {
    switch (rng.below(4)) {
    case 0: return rng();
    case 1: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(rng())));
    case 2: {
        if (rng.coin())
            return uint64_t{1} << 63;
        const uint64_t power = uint64_t{1} << rng.below(64);
        return power - rng.below(2);
    }
    default: return static_cast<uint64_t>(static_cast<int64_t>(rng.below(33)) - 16);
    }
}

// An extended value as its two fields: every class, denormals, both ends of
// the range, few-bit significands (for ties), NaNs quiet and signalling.
struct Fields {
    uint64_t significand;
    uint64_t sign_exponent;
};

inline uint64_t any_significand(Rng& rng) {
    const uint64_t random = rng();
    switch (rng.below(5)) {
    case 0: return soft_extended::integer_bit | (random & ~(~uint64_t{0} << rng.below(64)) << 0);
    case 1: return soft_extended::integer_bit | (random >> 1 & ~((uint64_t{1} << rng.below(63)) - 1));
    case 2: return rng.coin() ? ~uint64_t{0} : soft_extended::integer_bit | rng.below(4);
    default: return soft_extended::integer_bit | random;
    }
}

inline Fields any_extended(Rng& rng, int near_exponent, int spread = 70) {
    const uint64_t sign = rng.coin() ? 0x8000 : 0;
    switch (rng.below(16)) {
    case 0: return {0, sign};
    case 1: return {soft_extended::integer_bit, sign | 0x7FFF};
    case 2: {  // NaN (never the infinity: a random payload of 0 is set below)
        const uint64_t payload = rng() >> 1;
        return {soft_extended::integer_bit | payload | (rng.coin() ? soft_extended::quiet_bit : 0),
                sign | 0x7FFF};
    }
    case 3: return {(rng() >> 1) | 1, sign};  // denormal
    case 4: return {any_significand(rng), sign | static_cast<uint64_t>(1 + rng.below(80))};
    case 5: return {any_significand(rng), sign | static_cast<uint64_t>(0x7FFE - rng.below(80))};
    case 6: return {any_significand(rng), sign | static_cast<uint64_t>(1 + rng.below(0x7FFE))};
    default: {
        const int biased = near_exponent + rng.below(2 * spread + 1) - spread;
        return {any_significand(rng), sign | static_cast<uint64_t>(std::clamp(biased, 1, 0x7FFE))};
    }
    }
}

// ---- operations ----

enum class Operation : int {
    dot_step,          // float(X(a) * X(b) + X(c)): the running sums of storing
    residual_step,     // float(X(a) - X(b) * X(c))
    projection,        // float(X(a) * X(b) / X(c) + X(d))
    correlation,       // float(X(a) * X(b) / X(n) + X(c))
    correlation_step,  // float(X(a) / X(n) + X(c))
    field_step,        // float(X(state) * X(w) + X(h))
    energy_step,       // float(X(state) * X(w) * X(state) + X(sum))
    difference,        // float(X(a) - X(b)), as compilers emit it
    product,           // float(X(a) * X(b)), as compilers emit it
    quotient,          // float(X(a) / X(b)), as compilers emit it
    reciprocal,        // X(1) / X(n), and its split into doubles
    add,
    subtract,
    multiply,
    divide,
    to_float,
    to_double,
    from_float,  // a NaN's quiet bit set, as loading one does
    from_double,
    from_integer,
    compare,  // ==, <, >, <=, >= as five bits
    negate,   // and |x|
    scale,    // x * 2^k
    count
};

constexpr const char* operation_names[] = {"dot_step",         "residual_step", "projection",  "correlation",
                                           "correlation_step", "field_step",    "energy_step", "difference",
                                           "product",          "quotient",      "reciprocal",  "add",
                                           "subtract",         "multiply",      "divide",      "to_float",
                                           "to_double",        "from_float",    "from_double", "from_integer",
                                           "compare",          "negate",        "scale"};
static_assert(sizeof operation_names / sizeof operation_names[0] == static_cast<size_t>(Operation::count));

inline Case make_case(Operation op, Rng& rng) {
    auto f = [&] { return static_cast<uint64_t>(any_float(rng)); };
    auto x = [&](int near) { return any_extended(rng, near); };
    switch (op) {
    case Operation::dot_step:
    case Operation::residual_step:
        if (rng.below(3) == 0) {
            Case c = near_midpoint_sum(rng);
            if (op == Operation::residual_step)
                c = {c.c, c.a ^ 0x80000000u, c.b, 0};  // r - q c with -q c the near half spacing
            return c;
        }
        return {f(), f(), f(), 0};
    case Operation::projection:
        if (rng.below(3) == 0)
            return near_midpoint_projection(rng);
        return {f(), f(), f(), f()};
    case Operation::correlation:
        return {rng.coin() ? float_bits(1.0f) : f(), rng.coin() ? float_bits(-1.0f) : f(),
                static_cast<uint64_t>(any_units(rng)), f()};
    case Operation::correlation_step:
        return {float_bits(rng.coin() ? 1.0f : -1.0f), static_cast<uint64_t>(any_units(rng)),
                rng.coin() ? f() : float_bits(near_one(rng, -rng.below(20))), 0};
    case Operation::field_step:
    case Operation::energy_step:
        return {static_cast<uint16_t>(any_state(rng)), f(), f(), static_cast<uint16_t>(any_state(rng))};
    case Operation::difference:
    case Operation::product:
    case Operation::quotient: return {f(), rng.below(4) == 0 ? float_bits(-0.5f) : f(), 0, 0};
    case Operation::reciprocal: return {static_cast<uint64_t>(any_units(rng)), 0, 0, 0};
    case Operation::add:
    case Operation::subtract:
    case Operation::multiply:
    case Operation::divide:
    case Operation::compare: {
        const Fields first = x(rng.coin() ? 16383 + rng.below(129) - 64 : 1 + rng.below(0x7FFE));
        const int near = static_cast<int>(first.sign_exponent & 0x7FFF);
        // where the result's exponent is to fall: anywhere, next to the
        // denormals, or next to overflow
        const int ends[] = {16383 + rng.below(129) - 64, rng.below(141) - 70, 0x7FFF + rng.below(141) - 70};
        const int target = ends[rng.below(3)];
        int other = near;
        if (op == Operation::multiply)
            other = target - near + 16383;
        else if (op == Operation::divide)
            other = near - target + 16383;
        Fields second =
            op == Operation::multiply || op == Operation::divide ? any_extended(rng, other, 3) : x(other);
        if ((op == Operation::add || op == Operation::subtract) && rng.below(4) == 0) {
            // half a unit of the first, or a unit, or one and a half, give or
            // take a least bit: ties at the rounding point, and sticky bits
            const uint64_t halves[] = {soft_extended::integer_bit, soft_extended::integer_bit | 1,
                                       ~uint64_t{0}, soft_extended::integer_bit | soft_extended::quiet_bit,
                                       soft_extended::integer_bit | soft_extended::quiet_bit | 1};
            second.significand = halves[rng.below(5)];
            const uint64_t second_sign = rng.coin() ? 0x8000 : 0;
            second.sign_exponent = second_sign | static_cast<uint64_t>(std::max(1, near - 62 - rng.below(5)));
        }
        Case c{first.significand, first.sign_exponent, second.significand, second.sign_exponent};
        if (op == Operation::compare && rng.below(4) == 0) {  // equal magnitudes
            c.c = c.a;
            c.d = c.b ^ (rng.coin() ? 0x8000 : 0);
        }
        if (op == Operation::multiply && rng.below(8) == 0) {
            // significands whose product is a power of two and a little,
            // or a little less: ties with sticky bits below them
            const uint64_t near_powers[] = {~uint64_t{0}, ~uint64_t{0} - 1, soft_extended::integer_bit,
                                            soft_extended::integer_bit | 1, soft_extended::integer_bit | 2};
            c.a = near_powers[rng.below(5)];
            c.c = near_powers[rng.below(5)];
        }
        if (op == Operation::divide && rng.below(4) == 0)
            c.c = soft_extended::integer_bit | static_cast<uint64_t>(rng.below(8)) << 60;  // few-bit divisors
        return c;
    }
    case Operation::to_float: {
        const Fields v = rng.coin() ? x(16383 + rng.below(300) - 150) : x(16383 - 126 + rng.below(61) - 40);
        return {v.significand, v.sign_exponent, 0, 0};
    }
    case Operation::to_double: {
        const Fields v =
            rng.coin() ? x(16383 + rng.below(2200) - 1100) : x(16383 - 1022 + rng.below(121) - 60);
        return {v.significand, v.sign_exponent, 0, 0};
    }
    case Operation::from_float:
        return {rng.below(8) == 0 ? static_cast<uint32_t>(rng()) : any_float(rng), 0, 0, 0};
    case Operation::from_double: return {any_double(rng), 0, 0, 0};
    case Operation::from_integer: return {any_integer(rng), 0, 0, 0};
    case Operation::negate: {
        const Fields v = x(1 + rng.below(0x7FFE));
        return {v.significand, v.sign_exponent, 0, 0};
    }
    case Operation::scale: {
        const Fields v = rng.coin() ? x(rng.below(200)) : x(0x7FFE - rng.below(200));
        return {v.significand, v.sign_exponent,
                static_cast<uint64_t>(static_cast<int64_t>(rng.below(400) - 200)), 0};
    }
    case Operation::count: break;
    }
    return {};
}

// The three forms compilers emit as float operations, as they emit them
// for long double and as the software type gives them.
template <class X>
float narrowed(Operation op, float a, float b) {
    if constexpr (std::is_same_v<X, SoftExtended>) {
        if (op == Operation::difference)
            return soft_extended::float_difference(a, b);
        if (op == Operation::product)
            return soft_extended::float_product(a, b);
        return soft_extended::float_quotient(a, b);
    } else {
        if (op == Operation::difference)
            return static_cast<float>(X(a) - X(b));
        if (op == Operation::product)
            return static_cast<float>(X(a) * X(b));
        return static_cast<float>(X(a) / X(b));
    }
}

template <class X>
X abs_of(X x) {
    using std::fabs;
    return fabs(x);
}
template <class X>
X scaled(X x, int k) {
    using std::ldexp;
    return ldexp(x, k);
}

// The result of one case, computed in X (long double where it is the x87
// type, or SoftExtended).
template <class X>
Bits evaluate(Operation op, const Case& c) {
    auto F = [](uint64_t bits) { return X(as_float(bits)); };
    auto result = [](float v) { return Bits{float_bits(v), 0}; };
    const X xa = extended_from<X>(c.a, c.b), xb = extended_from<X>(c.c, c.d);
    switch (op) {
    case Operation::dot_step: return result(static_cast<float>(F(c.a) * F(c.b) + F(c.c)));
    case Operation::residual_step: return result(static_cast<float>(F(c.a) - F(c.b) * F(c.c)));
    case Operation::projection: return result(static_cast<float>(F(c.a) * F(c.b) / F(c.c) + F(c.d)));
    case Operation::correlation:
        return result(static_cast<float>(F(c.a) * F(c.b) / X(static_cast<int>(c.c)) + F(c.d)));
    case Operation::correlation_step:
        return result(static_cast<float>(F(c.a) / X(static_cast<int>(c.b)) + F(c.c)));
    case Operation::field_step:
        return result(static_cast<float>(X(static_cast<int16_t>(c.a)) * F(c.b) + F(c.c)));
    case Operation::energy_step:
        return result(static_cast<float>(
            X(static_cast<int16_t>(c.a)) * F(c.b) * X(static_cast<int16_t>(c.d)) + F(c.c)));
    case Operation::difference:
    case Operation::product:
    case Operation::quotient: return result(narrowed<X>(op, as_float(c.a), as_float(c.b)));
    case Operation::reciprocal: {
        const X t = X(1) / X(static_cast<int>(c.a));
        const double high = static_cast<double>(t);
        const double low = static_cast<double>(t - X(high));
        const float single = static_cast<float>(t);
        Bits b = extended_bits(t);
        b.low ^= double_bits(high) * 3 ^ double_bits(low) * 5 ^ float_bits(single) * 7;
        b.high ^= (X(single) == t ? 0x10000u : 0);
        return b;
    }
    case Operation::add: return extended_bits(xa + xb);
    case Operation::subtract: return extended_bits(xa - xb);
    case Operation::multiply: return extended_bits(xa * xb);
    case Operation::divide: return extended_bits(xa / xb);
    case Operation::to_float: return result(static_cast<float>(xa));
    case Operation::to_double: return {double_bits(static_cast<double>(xa)), 0};
    case Operation::from_float: return extended_bits(X(as_float(c.a)));
    case Operation::from_double: return extended_bits(X(as_double(c.a)));
    case Operation::from_integer: return extended_bits(X(static_cast<int64_t>(c.a)));
    case Operation::compare:
        return {static_cast<uint64_t>((xa == xb) | (xa < xb) << 1 | (xa > xb) << 2 | (xa <= xb) << 3 |
                                      (xa >= xb) << 4),
                0};
    case Operation::negate: {
        Bits b = extended_bits(-xa);
        const Bits m = extended_bits(abs_of(xa));
        return {b.low ^ m.low * 3, b.high | m.high << 16};
    }
    case Operation::scale: return extended_bits(scaled(xa, static_cast<int>(static_cast<int64_t>(c.c))));
    case Operation::count: break;
    }
    return {};
}

// An FNV-1a digest of results, in the order given.
struct Digest {
    uint64_t value = 0xCBF29CE484222325u;
    void add(const Bits& b) {
        for (uint64_t word : {b.low, b.high})
            for (int k = 0; k < 8; k++) {
                value ^= (word >> (8 * k)) & 0xFF;
                value *= 0x100000001B3u;
            }
    }
};

// The seeded sets whose digests are kept in tests/data/extended_digests.txt.
constexpr int digest_chunks = 16;
constexpr int digest_chunk_cases = 4096;
inline uint64_t digest_seed(Operation op, int chunk) {
    return 0x5EED0000u + static_cast<uint64_t>(op) * 1000 + static_cast<uint64_t>(chunk);
}

// The x87's digests of the seeded sets, kept in extended_digests.inc.
struct StoredDigest {
    int operation;
    int chunk;
    uint64_t digest;
};
inline constexpr StoredDigest stored_digests[] = {
#include "extended_digests.inc"
};

// The digest of one chunk of one operation's seeded cases, computed in X.
template <class X>
uint64_t chunk_digest(Operation op, int chunk) {
    Rng rng{digest_seed(op, chunk)};
    Digest digest;
    for (int k = 0; k < digest_chunk_cases; k++)
        digest.add(evaluate<X>(op, make_case(op, rng)));
    return digest.value;
}

}  // namespace extended_cases
