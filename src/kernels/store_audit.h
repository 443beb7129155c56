// What the certified storing kernels count. The audit build (the
// kernel_audit_tests program, ENGRAM_AUDIT_KERNELS) recomputes every element
// they store in the defining form inside the kernels and counts mismatches;
// the product build counts nothing and keeps no counters.
#pragma once

#include <cstdint>

namespace fast {

#ifdef ENGRAM_AUDIT_KERNELS
inline constexpr bool audited = true;
#else
inline constexpr bool audited = false;
#endif

// The counts of one kernel call, gathered on its own thread.
struct StoreCounts {
    uint64_t checked = 0;     // elements (and differences) recomputed (audit build)
    uint64_t mismatches = 0;  // of those, differing in any bit
    uint64_t rechecked = 0;   // lanes the vector tests passed to the exact scalar test
    uint64_t fallbacks = 0;   // elements computed in the extended form
};

// Audit build only (kernels/store_audit.cpp): adds a call's counts to the
// process's totals, which the audit tests read and clear.
void publish_counts(const StoreCounts& counts);
StoreCounts audit_counts();
void reset_audit_counts();

}  // namespace fast
