// Fast forms of the storing kernels: the drivers that walk a row range in
// blocks and hand each block to one path. Why every path gives the defining
// loops' bits is told in kernels/store_certificate.h; the paths are in
// fast_store_portable.cpp, fast_store_avx2.cpp and fast_store_avx512.cpp.
#include "kernels/fast_store.h"

#include <algorithm>

#include "kernels/cpu.h"
#include "kernels/fast_store_portable.h"
#include "kernels/reference.h"
#include "kernels/store_panels.h"

#ifdef ENGRAM_X86_PATHS
#include "kernels/fast_store_avx2.h"
#include "kernels/fast_store_avx512.h"
#endif

namespace fast {

// The widest path the kernels take: test builds of the whole program may
// hold it lower (tests/CMakeLists.txt), so that whole runs cover each path.
#ifdef ENGRAM_WIDEST_STORE_PATH
constexpr StorePath widest_path = StorePath::ENGRAM_WIDEST_STORE_PATH;
#else
constexpr StorePath widest_path = StorePath::avx512;
#endif

// Asks only what the processor can run and takes no account of widest_path, so a path that the
// build holds back from best_store_path still counts as available here and can be named to the _on
// functions.
bool store_path_available(StorePath path) {
    switch (path) {
    case StorePath::avx512: return cpu_has_avx512();
    case StorePath::avx2: return cpu_has_avx2_fma();
    case StorePath::portable: return true;
    }
    // Reached only by a value that is none of the three cases above.
    return false;
}

// Each test needs both the build's leave and the processor's. With widest_path at avx2, avx2 <=
// avx512 is false because avx2 stands later in the list, so the first test fails even on a
// processor with AVX-512, and the second decides between avx2 and portable. Reordering StorePath
// would break these comparisons.
StorePath best_store_path() {
    // StorePath lists the paths widest first
    if (widest_path <= StorePath::avx512 && cpu_has_avx512())
        return StorePath::avx512;
    if (widest_path <= StorePath::avx2 && cpu_has_avx2_fma())
        return StorePath::avx2;
    // The portable path needs no test, so there is always an answer.
    return StorePath::portable;
}

// What each path runs for a step of the kernels. The vector paths exist on
// x86-64 alone; elsewhere no other path is available, and the portable
// forms serve every call.
#ifdef ENGRAM_X86_PATHS
static ProjectionPass projection_pass(StorePath path) {
    return path == StorePath::avx512 ? project_pass_avx512
           : path == StorePath::avx2 ? project_pass_avx2
                                     : project_pass_portable;
}

// The avx512 path shares the AVX2 form here, as it does for the signed dots and the subtraction
// below; only the projection pass and the correlation have forms of their own for it.
static float max_magnitude(StorePath path, const float* r, int n) {
    return path == StorePath::portable ? max_magnitude_portable(r, n) : max_magnitude_avx2(r, n);
}

// Every pattern over the block of rows [kb, kb + m) of W, by correlation;
// fresh rows start from zero, whatever they hold.
static void correlate_block(StorePath path, float* panel, float* W, int n, int kb, int m,
                            const float* const* vectors, int count, const Step& t, bool fresh,
                            StoreCounts& c) {
    // The wide form works in doubles and is taken when the step is not exact as a float and the
    // block's old values pass bounded_rows. The order of the tests matters: fresh comes before
    // bounded_rows, so the old contents of fresh rows, which may be anything, are never read to
    // choose the form.
    if (path != StorePath::portable && !t.is_float && (fresh || bounded_rows(W, n, kb, m))) {
        // The same scratch serves as doubles in this branch and as float panels below; a block
        // uses one layout or the other, never both, so nothing has to be converted between them.
        double* wide = reinterpret_cast<double*>(panel);
        if (fresh)
            clear_wide(wide, n, m);
        else
            load_wide(wide, W, n, kb, m);
        if (path == StorePath::avx512)
            correlate_wide_avx512(wide, n, m, kb, vectors, count, t, c);
        else
            correlate_wide_avx2(wide, n, m, kb, vectors, count, t, c);
        store_wide(wide, W, n, kb, m);
        return;
    }
    // Reached by the portable path, by a float step on any path, and by a vector path whose step
    // is not a float and whose old rows fail bounded_rows.
    if (fresh)
        clear_panels(panel, n, m);
    else
        load_panels(panel, W, n, kb, m);
    // The vector forms on float panels take float steps only. A vector path with any other step
    // falls through to the portable form, so naming avx512 or avx2 doesn't ensure that vector code
    // runs.
    if (path == StorePath::avx512 && t.is_float)
        correlate_block_avx512(panel, n, m, kb, vectors, count, t, c);
    else if (path == StorePath::avx2 && t.is_float)
        correlate_block_avx2(panel, n, m, kb, vectors, count, t, c);
    else
        correlate_block_portable(panel, n, m, kb, vectors, count, t, c);
    store_panels(panel, W, n, kb, m);
}

static void signed_dots_path(StorePath path, const float* p, const float* const* residuals, int count, int n,
                             float* dots) {
    if (path == StorePath::portable)
        signed_dots_scalar(p, residuals, count, n, dots);
    else
        signed_dots_avx2(p, residuals, count, n, dots);
}

static void subtract_multiple_path(StorePath path, float* r, const float* q, float c, int n, StoreCounts& k) {
    if (path == StorePath::portable)
        subtract_multiple_scalar(r, q, c, n, k);
    else
        subtract_multiple_avx2(r, q, c, n, k);
}
#else
// In this build the path argument is ignored here and in the helpers below: whatever path is
// named, the portable form runs.
static ProjectionPass projection_pass(StorePath) {
    return project_pass_portable;
}

static float max_magnitude(StorePath, const float* r, int n) {
    return max_magnitude_portable(r, n);
}

static void correlate_block(StorePath, float* panel, float* W, int n, int kb, int m,
                            const float* const* vectors, int count, const Step& t, bool fresh,
                            StoreCounts& c) {
    if (fresh)
        clear_panels(panel, n, m);
    else
        load_panels(panel, W, n, kb, m);
    correlate_block_portable(panel, n, m, kb, vectors, count, t, c);
    store_panels(panel, W, n, kb, m);
}

static void signed_dots_path(StorePath, const float* p, const float* const* residuals, int count, int n,
                             float* dots) {
    signed_dots_scalar(p, residuals, count, n, dots);
}

static void subtract_multiple_path(StorePath, float* r, const float* q, float c, int n, StoreCounts& k) {
    subtract_multiple_scalar(r, q, c, n, k);
}
#endif

// Fresh rows start from zero, whatever they hold: the first chunk of
// patterns takes the block from clear_panels in place of load_panels, which
// would give the same panels from rows of zeros, so every row is written
// once and never read (rows that take no pattern are written as zeros).
static void project_range(float* W, int n, const float* const* vectors, const float* const* residuals,
                          const float* norms, int count, int k0, int k1, float* scratch, StorePath path,
                          bool fresh) {
    if (k0 >= k1)
        return;
    // With no patterns the loops below would never run, so fresh rows have to be zeroed here;
    // other rows keep their values. The factors are widened before multiplying because the product
    // can pass the int range: row 50,000 of a matrix with n = 50,000 starts at element
    // 2,500,000,000.
    if (count <= 0) {
        if (fresh)
            std::fill(W + size_t(k0) * size_t(n), W + size_t(k1) * size_t(n), 0.0f);
        return;
    }
    float* panel = align_panel(scratch);
    // The chunk's magnitudes sit in the same scratch, behind the panel's two strides, and are
    // indexed from the start of the chunk, not by pattern number.
    float* rmax = panel + 2 * panel_stride(n);
    const ProjectionPass pass = projection_pass(path);
    StoreCounts c;
    // Chunks are the outer loop and blocks the inner one, so each residual's magnitude is found
    // once per chunk and serves every block. Each row still meets the patterns in ascending order,
    // whatever the split into blocks.
    for (int c0 = 0; c0 < count; c0 += pattern_chunk) {
        const int c1 = count - c0 < pattern_chunk ? count : c0 + pattern_chunk;
        for (int i = c0; i < c1; i++) {
            rmax[i - c0] = 0.0f;
            // A pattern of norm zero keeps magnitude 0 and its residual isn't scanned. A NaN norm
            // compares unequal to zero, so its residual is scanned.
            if (norms[i] != 0.0f)
                rmax[i - c0] = max_magnitude(path, residuals[i], n);
        }
        for (int kb = k0; kb < k1; kb += block_rows) {
            // The last block takes what is left: with blocks of 4 rows, a range of 10 would be
            // walked as 4, 4 and 2.
            const int m = k1 - kb < block_rows ? k1 - kb : block_rows;
            // From the second chunk on, even fresh rows must be loaded: they now hold the result
            // of the chunks before, which clearing would lose.
            if (fresh && c0 == 0)
                clear_panels(panel, n, m);
            else
                load_panels(panel, W, n, kb, m);
            project_block(panel, n, m, kb, vectors, residuals, norms, c0, c1, rmax, pass, c);
            store_panels(panel, W, n, kb, m);
        }
    }
    // Counts gather in a local and are published once per call, after the last block; the early
    // returns above publish nothing.
    publish(c);
}

// There is no chunking here: a block takes all the patterns in one visit, so fresh can be handed
// straight to correlate_block without asking which chunk it is.
static void correlate_range(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                            float* scratch, StorePath path, bool fresh) {
    if (k0 >= k1)
        return;
    if (count <= 0) {
        if (fresh)
            std::fill(W + size_t(k0) * size_t(n), W + size_t(k1) * size_t(n), 0.0f);
        return;
    }
    float* panel = align_panel(scratch);
    // The step depends on n alone, so one value serves every block and every pattern.
    const Step t = correlation_step(n);
    StoreCounts c;
    for (int kb = k0; kb < k1; kb += block_rows) {
        const int m = k1 - kb < block_rows ? k1 - kb : block_rows;
        correlate_block(path, panel, W, n, kb, m, vectors, count, t, fresh, c);
    }
    publish(c);
}

// The terms are added strictly from left to right, because float addition depends on order: terms
// 2^24, 1, -2^24 give 0 this way, since 2^24 + 1 rounds back to 2^24, while adding the 1 last
// would give 1. With n = 0 the result is 0.
float signed_dot(const float* p, const float* r, int n) {
    float s = 0.0f;
    for (int l = 0; l < n; l++)
        s = s + p[l] * r[l];
    return s;
}

// The _on functions don't check the path: the caller must name one for which store_path_available
// is true, or a vector form may run instructions the processor lacks.
void signed_dots_on(StorePath path, const float* p, const float* const* residuals, int count, int n,
                    float* dots) {
    signed_dots_path(path, p, residuals, count, n, dots);
}

void subtract_multiple_on(StorePath path, float* r, const float* q, float c, int n) {
    StoreCounts k;
    subtract_multiple_path(path, r, q, c, n, k);
    publish(k);
}

void project_rows_on(StorePath path, float* W, int n, const float* const* vectors,
                     const float* const* residuals, const float* norms, int count, int k0, int k1,
                     float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, path, false);
}

void correlate_rows_on(StorePath path, float* W, int n, const float* const* vectors, int count, int k0,
                       int k1, float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, path, false);
}

// The old contents of rows [k0, k1) are lost, even when count is 0; project_rows_on builds on them
// instead.
void project_fresh_rows_on(StorePath path, float* W, int n, const float* const* vectors,
                           const float* const* residuals, const float* norms, int count, int k0, int k1,
                           float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, path, true);
}

void correlate_fresh_rows_on(StorePath path, float* W, int n, const float* const* vectors, int count, int k0,
                             int k1, float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, path, true);
}

void signed_dots(const float* p, const float* const* residuals, int count, int n, float* dots) {
    signed_dots_on(best_store_path(), p, residuals, count, n, dots);
}

void subtract_multiple(float* r, const float* q, float c, int n) {
    subtract_multiple_on(best_store_path(), r, q, c, n);
}

// A serial chain of n terms once per pattern: the defining form costs little here.
float sum_of_squares(const float* r, int n) {
    return reference::sum_of_squares(r, n);
}

// The call writes to scratch, which must hold store_scratch_floats(n) floats, so calls running at
// the same time on separate row ranges each need their own.
void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, best_store_path(), false);
}

void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1, float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, best_store_path(), false);
}

void project_fresh_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                        const float* norms, int count, int k0, int k1, float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, best_store_path(), true);
}

void correlate_fresh_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                          float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, best_store_path(), true);
}

// The size depends on n alone: rows are handled a block at a time and patterns a chunk at a time,
// so longer ranges or more patterns need no more room.
size_t store_scratch_floats(int n) {
    return block_scratch_floats(n);
}

void signed_dots_portable(const float* p, const float* const* residuals, int count, int n, float* dots) {
    signed_dots_on(StorePath::portable, p, residuals, count, n, dots);
}

void subtract_multiple_portable(float* r, const float* q, float c, int n) {
    subtract_multiple_on(StorePath::portable, r, q, c, n);
}

void project_rows_portable(float* W, int n, const float* const* vectors, const float* const* residuals,
                           const float* norms, int count, int k0, int k1, float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, StorePath::portable, false);
}

// Naming the portable path makes correlate_block pass over the wide form, so the block goes
// through float panels whatever the step.
void correlate_rows_portable(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                             float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, StorePath::portable, false);
}

}  // namespace fast
