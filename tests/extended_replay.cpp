// The x87's digests of the seeded operand sets (extended_digests.inc),
// replayed in this build's Extended type: a build whose extended type does
// not give the x87's bits, in hardware or in software, ends with status 1.
// For builds without GoogleTest (WebAssembly, in Node.js); the unit tests
// replay the same digests where GoogleTest is.
#include <cstdio>

#include "extended_cases.h"
#include "numeric.h"

using namespace extended_cases;

int main() {
    int mismatches = 0, count = 0;
    for (const StoredDigest& stored : stored_digests) {
        count++;
        const uint64_t digest = chunk_digest<Extended>(static_cast<Operation>(stored.operation), stored.chunk);
        if (digest != stored.digest && ++mismatches <= 20)
            printf("%s chunk %d: digest %016llx, the x87's %016llx\n", operation_names[stored.operation],
                   stored.chunk, static_cast<unsigned long long>(digest),
                   static_cast<unsigned long long>(stored.digest));
    }
    printf("%d of %d digests of the x87's results agree (%s extended type)\n", count - mismatches, count,
           soft_extended_type ? "the software" : "the x87's");
    return mismatches == 0 ? 0 : 1;
}
