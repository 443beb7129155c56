// The x86-only pieces that the storing kernels' driver names, for the
// WebAssembly build: the AVX2 and AVX-512 paths are never taken there (no
// processor check passes, see toolchain.h), so these only stop the run if
// they ever were. And the processor affinity, which emscripten's C library
// lacks: none, so the library counts one usable CPU.
#include <sched.h>

#include <cerrno>
#include <cstdlib>

#include "kernels/fast_store_avx2.h"
#include "kernels/fast_store_avx512.h"

namespace fast {

float max_magnitude_avx2(const float*, int) {
    abort();
}
void project_pass_avx2(float*, int, const float*, const float*, const RowSetup&, int, float, bool, float*,
                       StoreCounts&) {
    abort();
}
void correlate_block_avx2(float*, int, int, int, const float* const*, int, const Step&, StoreCounts&) {
    abort();
}
void correlate_wide_avx2(double*, int, int, int, const float* const*, int, const Step&, StoreCounts&) {
    abort();
}
void signed_dots_avx2(const float*, const float* const*, int, int, float*) {
    abort();
}
void subtract_multiple_avx2(float*, const float*, float, int, StoreCounts&) {
    abort();
}
void project_pass_avx512(float*, int, const float*, const float*, const RowSetup&, int, float, bool, float*,
                         StoreCounts&) {
    abort();
}
void correlate_block_avx512(float*, int, int, int, const float* const*, int, const Step&, StoreCounts&) {
    abort();
}
void correlate_wide_avx512(double*, int, int, int, const float* const*, int, const Step&, StoreCounts&) {
    abort();
}

}  // namespace fast

extern "C" int sched_getaffinity(pid_t, size_t, cpu_set_t*) {
    errno = ENOSYS;
    return -1;
}

extern "C" int __sched_cpucount(size_t, const cpu_set_t*) {
    return 0;
}
