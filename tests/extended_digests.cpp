// Writes tests/support/extended_digests.inc: the x87's digests of the
// seeded operand sets, which the software type's tests replay on every
// machine. Run on x86-64: extended_digests > tests/support/extended_digests.inc
#include <cstdio>

#include "extended_cases.h"
#include "numeric.h"

using namespace extended_cases;

int main() {
    if (!long_double_is_x87) {
        fprintf(stderr, "extended_digests: long double is not the x87 type here\n");
        return 1;
    }
    printf(
        "// The x87's digests of the seeded operand sets of extended_cases.h, written\n"
        "// by tests/extended_digests.cpp on x86-64: operation, chunk, digest.\n");
    for (int k = 0; k < static_cast<int>(Operation::count); k++)
        for (int chunk = 0; chunk < digest_chunks; chunk++)
            printf(
                "{%d, %d, 0x%016llxu},  // %s\n", k, chunk,
                static_cast<unsigned long long>(chunk_digest<long double>(static_cast<Operation>(k), chunk)),
                operation_names[k]);
    return 0;
}
