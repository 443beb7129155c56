// The audit build's totals of the storing kernels' counts. Built into the
// audit tests alone: the program keeps no counters.
#include "kernels/store_audit.h"

#include <atomic>

namespace fast {

static std::atomic<uint64_t> total_checked{0}, total_mismatches{0}, total_rechecked{0}, total_fallbacks{0};

void publish_counts(const StoreCounts& counts) {
    total_checked += counts.checked;
    total_mismatches += counts.mismatches;
    total_rechecked += counts.rechecked;
    total_fallbacks += counts.fallbacks;
}

StoreCounts audit_counts() {
    return {total_checked.load(), total_mismatches.load(), total_rechecked.load(), total_fallbacks.load()};
}

void reset_audit_counts() {
    total_checked = 0;
    total_mismatches = 0;
    total_rechecked = 0;
    total_fallbacks = 0;
}

}  // namespace fast
