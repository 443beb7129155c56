// The one place that asks which processor this is: whether the build has
// the x86-64 vector paths (AVX2, AVX-512, built on x86-64 alone), which of
// them the processor running it can take, and the hint a spinning thread
// gives it. Every other machine takes the portable forms, which give the
// same bits.
#pragma once

#if defined(__x86_64__)
#define ENGRAM_X86_PATHS 1  // the vector paths are built (CMake's ENGRAM_X86_64)
#endif

inline bool cpu_has_avx2() {
#ifdef ENGRAM_X86_PATHS
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

inline bool cpu_has_avx2_fma() {
#ifdef ENGRAM_X86_PATHS
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

inline bool cpu_has_avx512() {
#ifdef ENGRAM_X86_PATHS
    return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

// Tells the processor that the thread waits in a loop (x86-64's pause);
// elsewhere the loop simply goes on.
inline void spin_pause() {
#ifdef ENGRAM_X86_PATHS
    __builtin_ia32_pause();
#endif
}
