// The x87 extended type in software, for machines whose long double is
// another type: a 64-bit significand with its integer bit, a 15-bit exponent,
// every operation rounded once to nearest even, infinities and NaNs as the
// x87 makes them. Integer arithmetic alone, so it gives the same bits on
// every machine; the values are laid out as the x87 stores them, so that
// tests compare them with the hardware's bit for bit.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

struct SoftExtended {
    uint64_t significand = 0;    // bit 63 the integer bit, as the x87 keeps it
    uint16_t sign_exponent = 0;  // bit 15 the sign, bits 0..14 the exponent biased by 16383

    SoftExtended() = default;
    SoftExtended(float value);
    SoftExtended(double value);
    template <std::integral I>
    SoftExtended(I value);
    explicit operator float() const;
    explicit operator double() const;
};

namespace soft_extended {

using u128 = unsigned __int128;

constexpr int bias = 16383;
constexpr int max_exponent = 16383;   // of a finite value's leading bit
constexpr int min_exponent = -16382;  // the same, for normal values
constexpr uint64_t integer_bit = uint64_t{1} << 63;
constexpr uint64_t quiet_bit = uint64_t{1} << 62;
constexpr uint16_t sign_bit = 0x8000;
constexpr uint16_t all_ones = 0x7FFF;

enum class Kind : uint8_t { zero, finite, infinite, nan, unsupported };

// A value taken apart: a finite value is significand * 2^(exponent - 63),
// its significand's bit 63 set (denormals normalised, their exponent below
// min_exponent). A NaN keeps its significand as stored.
struct Parts {
    uint64_t significand;
    int32_t exponent;
    bool negative;
    Kind kind;
};

inline SoftExtended make(bool negative, uint16_t biased, uint64_t significand) {
    SoftExtended x;
    x.significand = significand;
    x.sign_exponent = static_cast<uint16_t>((negative ? sign_bit : 0) | biased);
    return x;
}

// The NaN that an invalid operation gives: negative, quiet, no payload.
inline SoftExtended default_nan() {
    return make(true, all_ones, integer_bit | quiet_bit);
}
inline SoftExtended infinity(bool negative) {
    return make(negative, all_ones, integer_bit);
}
inline SoftExtended zero(bool negative) {
    return make(negative, 0, 0);
}
inline SoftExtended quieted(SoftExtended nan) {
    nan.significand |= quiet_bit;
    return nan;
}

inline Parts parts(SoftExtended x) {
    const bool negative = (x.sign_exponent & sign_bit) != 0;
    const int biased = x.sign_exponent & all_ones;
    const uint64_t s = x.significand;
    if (biased == all_ones) {
        if (s == integer_bit)
            return {s, 0, negative, Kind::infinite};
        return {s, 0, negative, (s & integer_bit) ? Kind::nan : Kind::unsupported};
    }
    if (biased == 0) {
        if (s == 0)
            return {0, 0, negative, Kind::zero};
        // a denormal (or a pseudo-denormal, the same value): s * 2^(min_exponent - 63)
        const int shift = std::countl_zero(s);
        return {s << shift, min_exponent - shift, negative, Kind::finite};
    }
    if (!(s & integer_bit))
        return {s, 0, negative, Kind::unsupported};  // an unnormal: the x87 refuses it
    return {s, biased - bias, negative, Kind::finite};
}

// True for a normal value, the common case, which needs no sorting out.
inline bool plain(SoftExtended x) {
    return static_cast<uint16_t>((x.sign_exponent & all_ones) - 1) < all_ones - 1 &&
           (x.significand >> 63) != 0;
}
inline Parts plain_parts(SoftExtended x) {
    return {x.significand, (x.sign_exponent & all_ones) - bias, (x.sign_exponent & sign_bit) != 0,
            Kind::finite};
}

inline bool is_nan(SoftExtended x) {
    return (x.sign_exponent & all_ones) == all_ones && x.significand != integer_bit;
}

// The exact value magnitude * 2^scale (magnitude nonzero).
inline SoftExtended exact(bool negative, uint64_t magnitude, int scale) {
    const int shift = std::countl_zero(magnitude);
    return make(negative, static_cast<uint16_t>(scale + 63 - shift + bias), magnitude << shift);
}

// m * 2^(exponent - 127), m's bit 127 set, rounded to nearest even, with
// sticky telling of nonzero bits below m; overflow gives infinity, and values
// below the normal range round on the denormals' grid.
inline SoftExtended round_to_extended(bool negative, int exponent, u128 m, bool sticky) {
    if (exponent > max_exponent)
        return infinity(negative);
    if (exponent < min_exponent) {
        const int shift = min_exponent - exponent;
        if (shift >= 128) {
            sticky = true;
            m = 0;
        } else {
            sticky = sticky || (m & ((u128{1} << shift) - 1)) != 0;
            m >>= shift;
        }
        exponent = min_exponent;
    }
    uint64_t s = static_cast<uint64_t>(m >> 64);
    const uint64_t rest = static_cast<uint64_t>(m);
    if (rest > integer_bit || (rest == integer_bit && (sticky || (s & 1)))) {
        if (++s == 0) {
            s = integer_bit;
            if (++exponent > max_exponent)
                return infinity(negative);
        }
    }
    if (s == 0)
        return zero(negative);
    return make(negative, static_cast<uint16_t>((s & integer_bit) ? exponent + bias : 0), s);
}

// m * 2^(exponent - 127) for any nonzero m.
inline SoftExtended normalise_and_round(bool negative, int exponent, u128 m, bool sticky) {
    const int high = static_cast<uint64_t>(m >> 64) ? std::countl_zero(static_cast<uint64_t>(m >> 64))
                                                    : 64 + std::countl_zero(static_cast<uint64_t>(m));
    return round_to_extended(negative, exponent - high, m << high, sticky);
}

// The NaN an operation with a NaN operand gives: the one NaN, or of two the
// one with the larger significand (the positive one where they are equal),
// made quiet.
inline SoftExtended nan_result(SoftExtended a, const Parts& pa, SoftExtended b, const Parts& pb) {
    if (pa.kind != Kind::nan)
        return quieted(b);
    if (pb.kind != Kind::nan)
        return quieted(a);
    if (a.significand != b.significand)
        return quieted(a.significand > b.significand ? a : b);
    return quieted(pa.negative ? b : a);
}

// The sum of two finite nonzero values, b's sign already turned for a difference.
inline SoftExtended add_finite(Parts pa, Parts pb) {
    if (pa.exponent < pb.exponent)
        std::swap(pa, pb);
    // Both significands at bits 126..63; the smaller shifted right, its lost
    // bits kept as one sticky bit at the bottom, far below the rounding point.
    const u128 ma = u128{pa.significand} << 63;
    u128 mb = u128{pb.significand} << 63;
    const int shift = pa.exponent - pb.exponent;
    if (shift >= 127) {
        mb = 1;
    } else if (shift > 0) {
        const bool lost = (mb & ((u128{1} << shift) - 1)) != 0;
        mb = (mb >> shift) | u128{lost};
    }
    if (pa.negative == pb.negative)
        return normalise_and_round(pa.negative, pa.exponent + 1, ma + mb, false);
    if (ma == mb)
        return zero(false);
    if (ma > mb)
        return normalise_and_round(pa.negative, pa.exponent + 1, ma - mb, false);
    return normalise_and_round(pb.negative, pa.exponent + 1, mb - ma, false);
}

inline SoftExtended add(SoftExtended a, SoftExtended b, bool subtract) {
    if (plain(a) && plain(b)) {
        Parts pb = plain_parts(b);
        pb.negative = pb.negative != subtract;
        return add_finite(plain_parts(a), pb);
    }
    const Parts pa = parts(a);
    Parts pb = parts(b);
    if (pa.kind == Kind::unsupported || pb.kind == Kind::unsupported)
        return default_nan();
    if (pa.kind == Kind::nan || pb.kind == Kind::nan)
        return nan_result(a, pa, b, pb);
    pb.negative = pb.negative != subtract;
    if (pa.kind == Kind::infinite || pb.kind == Kind::infinite) {
        if (pa.kind == Kind::infinite && pb.kind == Kind::infinite && pa.negative != pb.negative)
            return default_nan();
        return infinity(pa.kind == Kind::infinite ? pa.negative : pb.negative);
    }
    if (pb.kind == Kind::zero) {
        if (pa.kind == Kind::zero)
            return zero(pa.negative && pb.negative);
        return round_to_extended(pa.negative, pa.exponent, u128{pa.significand} << 64, false);
    }
    if (pa.kind == Kind::zero)
        return round_to_extended(pb.negative, pb.exponent, u128{pb.significand} << 64, false);
    return add_finite(pa, pb);
}

// The product of two finite nonzero values: the product of the significands
// has its leading bit at 126 or 127.
inline SoftExtended multiply_finite(const Parts& pa, const Parts& pb) {
    const u128 m = u128{pa.significand} * pb.significand;
    return normalise_and_round(pa.negative != pb.negative, pa.exponent + pb.exponent + 1, m, false);
}

inline SoftExtended multiply(SoftExtended a, SoftExtended b) {
    if (plain(a) && plain(b))
        return multiply_finite(plain_parts(a), plain_parts(b));
    const Parts pa = parts(a), pb = parts(b);
    if (pa.kind == Kind::unsupported || pb.kind == Kind::unsupported)
        return default_nan();
    if (pa.kind == Kind::nan || pb.kind == Kind::nan)
        return nan_result(a, pa, b, pb);
    const bool negative = pa.negative != pb.negative;
    if (pa.kind == Kind::infinite || pb.kind == Kind::infinite) {
        if (pa.kind == Kind::zero || pb.kind == Kind::zero)
            return default_nan();
        return infinity(negative);
    }
    if (pa.kind == Kind::zero || pb.kind == Kind::zero)
        return zero(negative);
    return multiply_finite(pa, pb);
}

// The quotient of two finite nonzero values: 64 bits of the quotient of the
// significands from one long division (a 2^63 / b or a 2^64 / b, whichever
// has its leading bit at 63), a rounding bit from the remainder, and a
// sticky bit for what is left of it.
inline SoftExtended divide_finite(const Parts& pa, const Parts& pb) {
    const bool smaller = pa.significand < pb.significand;
    const u128 numerator = u128{pa.significand} << (smaller ? 64 : 63);
    const uint64_t q = static_cast<uint64_t>(numerator / pb.significand);
    const uint64_t r = static_cast<uint64_t>(numerator % pb.significand);
    const bool half = r >= pb.significand - r;  // 2 r >= b (never equal: no quotient is a tie)
    const bool rest = half ? r != pb.significand - r : r != 0;
    const u128 m = u128{q} << 64 | u128{half} << 63 | u128{rest};
    return round_to_extended(pa.negative != pb.negative, pa.exponent - pb.exponent - (smaller ? 1 : 0), m,
                             false);
}

inline SoftExtended divide(SoftExtended a, SoftExtended b) {
    if (plain(a) && plain(b))
        return divide_finite(plain_parts(a), plain_parts(b));
    const Parts pa = parts(a), pb = parts(b);
    if (pa.kind == Kind::unsupported || pb.kind == Kind::unsupported)
        return default_nan();
    if (pa.kind == Kind::nan || pb.kind == Kind::nan)
        return nan_result(a, pa, b, pb);
    const bool negative = pa.negative != pb.negative;
    if (pa.kind == Kind::infinite)
        return pb.kind == Kind::infinite ? default_nan() : infinity(negative);
    if (pb.kind == Kind::infinite)
        return zero(negative);
    if (pb.kind == Kind::zero)
        return pa.kind == Kind::zero ? default_nan() : infinity(negative);
    if (pa.kind == Kind::zero)
        return zero(negative);
    return divide_finite(pa, pb);
}

// A finite value rounded to nearest even on a binary format's grid: the
// format's bits, given its significand bits (the leading one included), the
// normal range's least exponent and the bias.
template <int bits, int least, int format_bias>
uint64_t narrowed(const Parts& p) {
    constexpr uint64_t infinite_bits = (uint64_t{2 * format_bias + 1}) << (bits - 1);
    if (p.exponent > format_bias)
        return infinite_bits;
    int shift = 64 - bits;
    if (p.exponent < least)
        shift += least - p.exponent;
    if (shift >= 128)
        return 0;
    const u128 m = p.significand;
    uint64_t q = static_cast<uint64_t>(m >> shift);
    const u128 rest = m & ((u128{1} << shift) - 1), half = u128{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1)))
        q++;
    if (p.exponent < least)
        return q;  // a subnormal, or the least normal value where the rounding carried
    // the leading bit adds one to the biased exponent, a carry past it one more
    return (static_cast<uint64_t>(p.exponent + format_bias - 1) << (bits - 1)) + q;
}

// x's bits in a binary format of the given significand bits, exponent bits
// and bias: NaNs keep their sign and top payload bits and become quiet.
template <int bits, int exponent_bits, int format_bias>
uint64_t to_format(SoftExtended x) {
    constexpr int least = 1 - format_bias;
    constexpr uint64_t sign = uint64_t{1} << (bits + exponent_bits - 1);
    constexpr uint64_t infinite_bits = (uint64_t{2 * format_bias + 1}) << (bits - 1);
    constexpr uint64_t quiet = uint64_t{1} << (bits - 2);
    constexpr uint64_t fraction = (uint64_t{1} << (bits - 1)) - 1;
    const Parts p = parts(x);
    const uint64_t negative = p.negative ? sign : 0;
    switch (p.kind) {
    case Kind::zero: return negative;
    case Kind::infinite: return negative | infinite_bits;
    case Kind::nan: return negative | infinite_bits | quiet | ((p.significand >> (64 - bits)) & fraction);
    case Kind::unsupported: return sign | infinite_bits | quiet;
    case Kind::finite: break;
    }
    return negative | narrowed<bits, least, format_bias>(p);
}

// A binary format's value, exact: NaNs become quiet.
template <int bits, int exponent_bits, int format_bias>
SoftExtended from_format(uint64_t value) {
    constexpr int fraction_bits = bits - 1;
    const bool negative = (value >> (fraction_bits + exponent_bits)) & 1;
    const int biased = static_cast<int>((value >> fraction_bits) & ((uint64_t{1} << exponent_bits) - 1));
    const uint64_t fraction = value & ((uint64_t{1} << fraction_bits) - 1);
    if (biased == (1 << exponent_bits) - 1) {
        if (fraction == 0)
            return infinity(negative);
        return make(negative, all_ones, integer_bit | quiet_bit | (fraction << (64 - bits)));
    }
    if (biased == 0) {
        if (fraction == 0)
            return zero(negative);
        return exact(negative, fraction, 1 - format_bias - fraction_bits);
    }
    return exact(negative, fraction | (uint64_t{1} << fraction_bits), biased - format_bias - fraction_bits);
}

// -1, 0 or 1 as a is below, equal to or above b; 2 when either is a NaN.
inline int compare(SoftExtended a, SoftExtended b) {
    const Parts pa = parts(a), pb = parts(b);
    if (pa.kind == Kind::nan || pa.kind == Kind::unsupported || pb.kind == Kind::nan ||
        pb.kind == Kind::unsupported)
        return 2;
    if (pa.kind == Kind::zero && pb.kind == Kind::zero)
        return 0;
    // the order of magnitudes: zero, finite by exponent and significand, infinite
    auto rank = [](const Parts& p) { return p.kind == Kind::zero ? 0 : p.kind == Kind::infinite ? 2 : 1; };
    auto magnitude = [&](const Parts& x, const Parts& y) {
        if (rank(x) != rank(y))
            return rank(x) < rank(y) ? -1 : 1;
        if (rank(x) != 1 || (x.exponent == y.exponent && x.significand == y.significand))
            return 0;
        if (x.exponent != y.exponent)
            return x.exponent < y.exponent ? -1 : 1;
        return x.significand < y.significand ? -1 : 1;
    };
    const bool na = pa.kind != Kind::zero && pa.negative, nb = pb.kind != Kind::zero && pb.negative;
    if (na != nb)
        return na ? -1 : 1;
    const int order = magnitude(pa, pb);
    return na ? -order : order;
}

}  // namespace soft_extended

inline SoftExtended::SoftExtended(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t biased = bits >> 23 & 0xFF;
    if (biased - 1 < 254) {  // a normal float, the common case
        significand = (uint64_t{bits & 0x7FFFFF} | 0x800000) << 40;
        sign_exponent = static_cast<uint16_t>((bits >> 31) << 15 | (biased - 127 + soft_extended::bias));
        return;
    }
    *this = soft_extended::from_format<24, 8, 127>(bits);
}

inline SoftExtended::SoftExtended(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    *this = soft_extended::from_format<53, 11, 1023>(bits);
}

template <std::integral I>
SoftExtended::SoftExtended(I value) {
    if (value == 0)
        return;
    bool negative = false;
    if constexpr (std::is_signed_v<I>)
        negative = value < 0;
    // the magnitude in 64 bits, the most negative value included
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    *this = soft_extended::exact(negative, magnitude, 0);
}

inline SoftExtended::operator float() const {
    const uint32_t bits = static_cast<uint32_t>(soft_extended::to_format<24, 8, 127>(*this));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline SoftExtended::operator double() const {
    const uint64_t bits = soft_extended::to_format<53, 11, 1023>(*this);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline SoftExtended operator+(SoftExtended a, SoftExtended b) {
    return soft_extended::add(a, b, false);
}
inline SoftExtended operator-(SoftExtended a, SoftExtended b) {
    return soft_extended::add(a, b, true);
}
inline SoftExtended operator*(SoftExtended a, SoftExtended b) {
    return soft_extended::multiply(a, b);
}
inline SoftExtended operator/(SoftExtended a, SoftExtended b) {
    return soft_extended::divide(a, b);
}
inline SoftExtended operator-(SoftExtended a) {
    a.sign_exponent ^= soft_extended::sign_bit;
    return a;
}
inline bool operator==(SoftExtended a, SoftExtended b) {
    return soft_extended::compare(a, b) == 0;
}
inline bool operator<(SoftExtended a, SoftExtended b) {
    return soft_extended::compare(a, b) == -1;
}
inline bool operator>(SoftExtended a, SoftExtended b) {
    return soft_extended::compare(a, b) == 1;
}
inline bool operator<=(SoftExtended a, SoftExtended b) {
    const int order = soft_extended::compare(a, b);
    return order == -1 || order == 0;
}
inline bool operator>=(SoftExtended a, SoftExtended b) {
    const int order = soft_extended::compare(a, b);
    return order == 1 || order == 0;
}

inline SoftExtended fabs(SoftExtended a) {
    a.sign_exponent &= soft_extended::all_ones;
    return a;
}

// a * 2^scale, rounded as the x87 scales.
inline SoftExtended ldexp(SoftExtended a, int scale) {
    namespace x = soft_extended;
    const x::Parts p = x::parts(a);
    if (p.kind == x::Kind::nan)
        return x::quieted(a);
    if (p.kind == x::Kind::unsupported)
        return x::default_nan();
    if (p.kind != x::Kind::finite)
        return a;
    const int exponent = p.exponent + (scale > 40000 ? 40000 : scale < -40000 ? -40000 : scale);
    return x::round_to_extended(p.negative, exponent, x::u128{p.significand} << 64, false);
}

namespace soft_extended {

// One operation on two floats taken in the extended type and rounded to
// float, as compilers emit it for the x87 type: the float operation itself
// (the exact value rounded to 64 bits and then to 24 rounds as once to 24),
// whose NaN operands give the first NaN, made quiet; the x87 differs only
// where both are NaNs.
inline float first_nan_operand(float a, float result) {
    return a != a ? static_cast<float>(SoftExtended(a)) : result;
}
inline float float_difference(float a, float b) {
    return first_nan_operand(a, static_cast<float>(SoftExtended(a) - SoftExtended(b)));
}
inline float float_product(float a, float b) {
    return first_nan_operand(a, static_cast<float>(SoftExtended(a) * SoftExtended(b)));
}
inline float float_quotient(float a, float b) {
    return first_nan_operand(a, static_cast<float>(SoftExtended(a) / SoftExtended(b)));
}

}  // namespace soft_extended
