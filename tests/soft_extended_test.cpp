// The software extended type against the x87, bit for bit: every operation
// and form the program uses, live where long double is the x87 type, and
// everywhere through hand-worked cases and the x87's digests of seeded sets.
#include "soft_extended.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "extended_cases.h"
#include "numeric.h"

using namespace extended_cases;

namespace {

std::string describe(Operation op, const Case& c, const Bits& got, const Bits& want) {
    char text[256];
    snprintf(text, sizeof text, "%s(%016llx %016llx %016llx %016llx): %016llx:%04llx, the x87 %016llx:%04llx",
             operation_names[static_cast<int>(op)], (unsigned long long)c.a, (unsigned long long)c.b,
             (unsigned long long)c.c, (unsigned long long)c.d, (unsigned long long)got.low,
             (unsigned long long)got.high, (unsigned long long)want.low, (unsigned long long)want.high);
    return text;
}

// Bits of an extended value: significand, then sign and exponent.
Bits ext(uint64_t significand, uint64_t sign_exponent) {
    return {significand, sign_exponent};
}
Bits flt(uint32_t bits) {
    return {bits, 0};
}
uint64_t f(float x) {
    return float_bits(x);
}

}  // namespace

// Millions of random and hard operand sets an operation, where the x87 is
// here to answer.
TEST(SoftExtended, EveryOperationGivesTheX87sBits) {
    if (!long_double_is_x87)
        GTEST_SKIP() << "long double is not the x87 type here; the stored digests stand in for it";
    for (int k = 0; k < static_cast<int>(Operation::count); k++) {
        const Operation op = static_cast<Operation>(k);
        Rng rng{0xC0FFEEu + static_cast<uint64_t>(k)};
        int mismatches = 0;
        for (int trial = 0; trial < 300000; trial++) {
            const Case c = make_case(op, rng);
            const Bits want = evaluate<long double>(op, c), got = evaluate<SoftExtended>(op, c);
            if (!(got == want) && ++mismatches <= 5)
                ADD_FAILURE() << describe(op, c, got, want);
        }
        EXPECT_EQ(mismatches, 0) << operation_names[k];
    }
}

// The seeded sets again, against the digests of the x87's results kept in
// extended_digests.inc (written by extended_digests on x86-64): on every
// machine the software type's results, and where the x87 is here its own.
TEST(SoftExtended, SeededSetsGiveTheStoredDigests) {
    ASSERT_EQ(sizeof stored_digests / sizeof stored_digests[0],
              static_cast<size_t>(Operation::count) * digest_chunks);
    for (const StoredDigest& stored : stored_digests) {
        const Operation op = static_cast<Operation>(stored.operation);
        EXPECT_EQ(chunk_digest<SoftExtended>(op, stored.chunk), stored.digest)
            << operation_names[stored.operation] << " chunk " << stored.chunk;
        if (long_double_is_x87) {
            EXPECT_EQ(chunk_digest<long double>(op, stored.chunk), stored.digest)
                << "the x87's own, " << operation_names[stored.operation] << " chunk " << stored.chunk;
        }
    }
}

// Cases worked out by hand, on every machine.
TEST(SoftExtended, HandWorkedCases) {
    const float third = 0x1.555556p-2f;  // float(1/3), rounded up
    struct Worked {
        const char* what;
        Operation op;
        Case operands;
        Bits want;
    };
    const Worked cases[] = {
        // 1 + 2^-23 - 2^-24 (1 - 2^-40) = 1 + 2^-24 + 2^-64: the extended
        // sum is the tie 1 + 2^-24 (even), which goes to 1; once rounded it
        // would be 1 + 2^-23
        {"double rounding at both ties",
         Operation::dot_step,
         {f(-0x1p-24f * (1.0f - 0x1p-20f)), f(1.0f + 0x1p-20f), f(1.0f + 0x1p-23f), 0},
         flt(0x3F800000)},
        // the same sum a little higher, 1 + 2^-24 + 2^-62: above the
        // extended tie, so the float rounds up
        {"just above the extended tie",
         Operation::dot_step,
         {f(-0x1p-24f * (1.0f - 0x1p-19f)), f(1.0f + 0x1p-19f), f(1.0f + 0x1p-23f), 0},
         flt(0x3F800001)},
        {"one third",
         Operation::correlation_step,
         {f(1.0f), 3, f(0.0f), 0},
         flt(std::bit_cast<uint32_t>(third))},
        // float(1/3) less the 64-bit 1/3: 0x1.55555555p-27 and a little, to float
        {"minus one third onto one third",
         Operation::correlation_step,
         {f(-1.0f), 3, f(third), 0},
         flt(0x322AAAAB)},
        {"1 - 1 is +0", Operation::subtract, {1ull << 63, 0x3FFF, 1ull << 63, 0x3FFF}, ext(0, 0)},
        {"-0 + -0 is -0", Operation::add, {0, 0x8000, 0, 0x8000}, ext(0, 0x8000)},
        {"inf - inf is the negative default NaN",
         Operation::subtract,
         {1ull << 63, 0x7FFF, 1ull << 63, 0x7FFF},
         ext(0xC000000000000000, 0xFFFF)},
        {"0 / 0 likewise", Operation::divide, {0, 0, 0, 0x8000}, ext(0xC000000000000000, 0xFFFF)},
        {"the default NaN to float",
         Operation::to_float,
         {0xC000000000000000, 0xFFFF, 0, 0},
         flt(0xFFC00000)},
        {"1 / 0 is infinite", Operation::divide, {1ull << 63, 0x3FFF, 0, 0x8000}, ext(1ull << 63, 0xFFFF)},
        {"2^-149 exactly", Operation::from_float, {1, 0, 0, 0}, ext(1ull << 63, 16383 - 149)},
        {"a signalling NaN made quiet",
         Operation::from_float,
         {0x7F800001, 0, 0, 0},
         ext(0xC000010000000000, 0x7FFF)},
        {"the tie 1 + 2^-24 to float, even",
         Operation::to_float,
         {(1ull << 63) | (1ull << 39), 0x3FFF, 0, 0},
         flt(0x3F800000)},
        {"the tie 1 + 3 2^-24 to float, even",
         Operation::to_float,
         {(1ull << 63) | (3ull << 39), 0x3FFF, 0, 0},
         flt(0x3F800002)},
        {"half the least subnormal float is 0",
         Operation::to_float,
         {1ull << 63, 16383 - 150, 0, 0},
         flt(0x00000000)},
        {"a little more is the least",
         Operation::to_float,
         {(1ull << 63) | 1, 16383 - 150, 0, 0},
         flt(0x00000001)},
        {"the float overflow", Operation::to_float, {~0ull, 16383 + 127, 0, 0}, flt(0x7F800000)},
        // 1 + 2^-64 is a tie at 64 bits: even, 1; 1 + 3 2^-64: up
        {"the extended tie in a sum",
         Operation::add,
         {1ull << 63, 0x3FFF, 1ull << 63, 0x3FFF - 64},
         ext(1ull << 63, 0x3FFF)},
        {"and above it",
         Operation::add,
         {1ull << 63, 0x3FFF, 3ull << 62, 0x3FFF - 63},
         ext((1ull << 63) | 2, 0x3FFF)},
        {"a product into the denormals",
         Operation::multiply,
         {1ull << 63, 1, 1ull << 63, 0x3FFF - 3},
         ext(1ull << 60, 0)},
        // (2^64 - 1)(2^63 + 1) = 2^127 + 2^63 - 1, scaled to 64 places below
        // the denormals' least bit: the kept part is exactly half of it, the
        // bits below make it more, so it rounds up to the least denormal
        {"a sticky bit below a denormal tie",
         Operation::multiply,
         {~0ull, 36, (1ull << 63) | 1, 16283},
         ext(1, 0)},
        {"the first NaN operand of a difference",
         Operation::difference,
         {0x7FC00001, 0xFFC00002, 0, 0},
         flt(0x7FC00001)},
        {"the first NaN operand of a quotient",
         Operation::quotient,
         {0xFFC00002, 0x7FC00003, 0, 0},
         flt(0xFFC00002)},
    };
    for (const Worked& w : cases) {
        EXPECT_EQ(evaluate<SoftExtended>(w.op, w.operands), w.want) << w.what;
        if (long_double_is_x87) {
            EXPECT_EQ(evaluate<long double>(w.op, w.operands), w.want) << "the x87, " << w.what;
        }
    }
}

// The selection: long double where it is the x87 type and the software
// type is not asked for, otherwise the software type.
TEST(SoftExtended, ExtendedIsTheX87TypeOrTheSoftwareOne) {
    EXPECT_EQ(soft_extended_type, (std::is_same_v<Extended, SoftExtended>));
    if (!soft_extended_type) {
        EXPECT_TRUE(long_double_is_x87);
    }
    const Extended third = Extended(1) / Extended(3);
    EXPECT_EQ(static_cast<float>(third), 0x1.555556p-2f);
    // 64 bits, not 53: 1/3 = 0xAAAAAAAAAAAAAAAB 2^-65 leaves 683 2^-65 beyond the double
    EXPECT_EQ(static_cast<double>(third - Extended(static_cast<double>(third))), 683 * 0x1p-65);
}

// NaNs print as the negative one on every machine.
TEST(SoftExtended, NaNsPrintTheSameEverywhere) {
    char text[2][32];
    snprintf(text[0], sizeof text[0], "%f", printed(std::bit_cast<float>(0x7FC00000u)));
    snprintf(text[1], sizeof text[1], "%f", printed(std::bit_cast<float>(0xFFC00000u)));
    EXPECT_STREQ(text[0], "-nan");
    EXPECT_STREQ(text[1], "-nan");
    EXPECT_EQ(printed(-0.0f), -0.0);
}
