// Classical Gram-Schmidt over a team of threads, a block of patterns at a
// time. The dots of pattern i are independent of each other (each takes
// p_i, not the partly reduced r_i), and the update of r_i is element-wise,
// each element taking the earlier patterns in ascending order. So for a
// block of patterns [b0, b1) the dots against every residual before b0 are
// split among the threads by earlier pattern, and the subtraction of those
// residuals by element, each earlier residual read once for the whole block
// (the phase is bound by reading residuals, not by arithmetic); then the
// calling thread takes the block's patterns one by one against each other
// and sums their squared norms, in the order of the serial form.
//
// The threads' work goes in steps, two a block (2k: the dots of block k,
// 2k + 1: its update), each a known number of chunks. The calling thread
// opens a step when the one before is done; every thread claims the open
// step's chunks one at a time. A chunk is claimed on a counter that carries
// the step's number, so a thread that was held up (the machine is shared)
// can never take a chunk of a step that has closed, and a thread that does
// not come holds up nothing but its own chunk.
#include "gram_schmidt.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "kernels/cpu.h"
#include "kernels/kernel.h"
#include "numeric.h"
#include "parallel.h"

namespace {

constexpr int block_patterns = 16;  // patterns taken together
// Elements of r an update chunk takes at least: 4 KiB of each earlier
// residual, long enough a run for the processor's prefetching, and a
// multiple of a cache line, so that no two threads write one line.
constexpr int element_grain = 1024;
constexpr int pattern_grain = 16;  // earlier residuals a dot chunk reads: the dot kernel's group

constexpr int finished = -1;  // the step number that sends the threads home

struct Steps {
    std::atomic<int> open{finished - 1};  // the step open for claims; none yet
    std::atomic<uint64_t> claims{0};      // step << 32 | chunks claimed of it
    std::atomic<int> done{0};             // chunks of the open step finished
};

// How the update of a block is cut: into element ranges of `length`, each
// split further into `groups` groups of the block's patterns, so that there
// are about two chunks a thread.
struct UpdateCut {
    int length;  // elements of a chunk
    int groups;  // groups of patterns, 1..block_patterns
    int ranges;  // element ranges
    int first;   // the first pattern reduced: block k starts at first + 16 k
};

UpdateCut update_cut(int n, int workers, int first) {
    if (workers == 1)
        return {n, 1, 1, first};
    const int share = (n + 2 * workers - 1) / (2 * workers);
    const int length = std::max(element_grain, (share + 63) / 64 * 64);
    const int ranges = (n + length - 1) / length;
    const int groups = std::min(4, std::max(1, (2 * workers + ranges - 1) / ranges));
    return {length, groups, ranges, first};
}

int chunks(int step, const UpdateCut& cut) {
    const int b0 = cut.first + step / 2 * block_patterns;
    return step % 2 == 0 ? (b0 + pattern_grain - 1) / pattern_grain : cut.ranges * cut.groups;
}

// Claims and does chunks of `step` until none is left or the step has closed.
template <typename Work>
void take_chunks(Steps& steps, int step, int count, const Work& work) {
    uint64_t claim = steps.claims.load(std::memory_order_acquire);
    for (;;) {
        if (claim >> 32 != static_cast<uint64_t>(static_cast<uint32_t>(step)))
            return;
        const int chunk = static_cast<int>(claim & 0xFFFFFFFFu);
        if (chunk >= count)
            return;
        if (!steps.claims.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            continue;
        work(step, chunk);
        steps.done.fetch_add(1, std::memory_order_release);
        claim = steps.claims.load(std::memory_order_acquire);
    }
}

// The calling thread opens a step once it has written what the step reads.
void open_step(Steps& steps, int step) {
    steps.done.store(0, std::memory_order_relaxed);
    steps.claims.store(static_cast<uint64_t>(static_cast<uint32_t>(step)) << 32, std::memory_order_release);
    steps.open.store(step, std::memory_order_release);
    steps.open.notify_all();
}

void wait_for_chunks(const Steps& steps, int count) {
    for (int spin = 0; steps.done.load(std::memory_order_acquire) < count; spin++) {
        if (spin < 20000)
            spin_pause();
        else
            std::this_thread::yield();
    }
}

// The other threads: each step opened, until the last.
template <typename Work>
void help(Steps& steps, const UpdateCut& cut, const Work& work) {
    int seen = finished - 1;
    for (;;) {
        int step = steps.open.load(std::memory_order_acquire);
        for (int spin = 0; step == seen && spin < 20000; spin++) {
            spin_pause();
            step = steps.open.load(std::memory_order_acquire);
        }
        if (step == seen) {
            steps.open.wait(seen, std::memory_order_acquire);
            continue;
        }
        if (step == finished)
            return;
        take_chunks(steps, step, chunks(step, cut), work);
        seen = step;
    }
}

float coefficient(float dot, float norm) {
    return extended_quotient(dot, norm);
}

}  // namespace

void reduce_residuals(const float* const* vectors, float* const* residuals, float* norms, int first,
                      int count, int n, int workers, const std::function<void(int)>& before,
                      const std::function<void(int)>& after) {
    // Row i - b0: the dots of pattern i against every earlier residual, then
    // (the calling thread) the coefficients, 0 where a pattern is not stored.
    std::vector<float> block_dots(static_cast<size_t>(block_patterns) * static_cast<size_t>(count));
    auto coefficients = [&](int i, int b0) {
        return block_dots.data() + static_cast<size_t>(i - b0) * static_cast<size_t>(count);
    };
    const UpdateCut cut = update_cut(n, workers, first);
    auto work = [&](int step, int chunk) {
        const int b0 = first + step / 2 * block_patterns, b1 = std::min(count, b0 + block_patterns);
        if (step % 2 == 0) {
            const int j0 = chunk * pattern_grain, j1 = std::min(b0, j0 + pattern_grain);
            for (int i = b0; i < b1; i++)
                kernel::signed_dots(vectors[i - first], residuals + j0, j1 - j0, n, coefficients(i, b0) + j0);
            return;
        }
        const int l0 = chunk / cut.groups * cut.length, l1 = std::min(n, l0 + cut.length);
        const int group = chunk % cut.groups, size = b1 - b0;
        const int i0 = b0 + size * group / cut.groups, i1 = b0 + size * (group + 1) / cut.groups;
        for (int i = i0; i < i1; i++)
            std::copy(vectors[i - first] + l0, vectors[i - first] + l1, residuals[i] + l0);
        for (int j = 0; j < b0; j++)
            if (norms[j] != 0.0f)
                for (int i = i0; i < i1; i++)
                    kernel::subtract_multiple(residuals[i] + l0, residuals[j] + l0, coefficients(i, b0)[j],
                                              l1 - l0);
    };
    Steps steps;
    // The calling thread's part: each block's steps opened and joined in
    // turn, then the block's own patterns one by one, with the report.
    auto coordinate = [&] {
        for (int b0 = first; b0 < count; b0 += block_patterns) {
            const int b1 = std::min(count, b0 + block_patterns);
            const int dots = 2 * ((b0 - first) / block_patterns), update = dots + 1;
            if (b0 > 0) {
                open_step(steps, dots);
                take_chunks(steps, dots, chunks(dots, cut), work);
                wait_for_chunks(steps, chunks(dots, cut));
                for (int i = b0; i < b1; i++) {
                    float* c = coefficients(i, b0);
                    for (int j = 0; j < b0; j++)
                        c[j] = norms[j] != 0.0f ? coefficient(c[j], norms[j]) : 0.0f;
                }
            }
            open_step(steps, update);
            take_chunks(steps, update, chunks(update, cut), work);
            wait_for_chunks(steps, chunks(update, cut));
            // the block's patterns against each other, in order
            for (int i = b0; i < b1; i++) {
                before(i);
                float* c = coefficients(i, b0);
                kernel::signed_dots(vectors[i - first], residuals + b0, i - b0, n, c + b0);
                for (int j = b0; j < i; j++)
                    if (norms[j] != 0.0f)
                        kernel::subtract_multiple(residuals[i], residuals[j], coefficient(c[j], norms[j]), n);
                norms[i] = kernel::sum_of_squares(residuals[i], n);
                after(i);
            }
        }
    };
    std::exception_ptr failure;  // what before or after raised
    run_team(workers, [&](int worker, int) {
        if (worker != 0) {
            help(steps, cut, work);
            return;
        }
        try {
            coordinate();
        } catch (...) {
            failure = std::current_exception();  // raised once the team is home
        }
        open_step(steps, finished);
    });
    if (failure)
        std::rethrow_exception(failure);
}
