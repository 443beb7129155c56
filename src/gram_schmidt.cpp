// Classical Gram-Schmidt over a team of threads. The dots of pattern i are
// independent of each other (each takes p_i, not the partly reduced r_i), so
// the earlier patterns are split into chunks; the update of r_i is
// element-wise, each element taking the earlier patterns in ascending order
// whatever the split, so the elements are split. The coefficients and the
// squared norm are short serial work for the calling thread, which sums the
// norm of r_i while the others take the dots of pattern i + 1 (they do not
// need it).
//
// The work goes in steps, two a pattern (2i: the dots of pattern i, 2i + 1:
// its update), each a known number of chunks. The calling thread opens a
// step when the one before is done; every thread claims the open step's
// chunks one at a time. A chunk is claimed on a counter that carries the
// step's number, so a thread that was held up (the machine is shared) can
// never take a chunk of a step that has closed, and a thread that does not
// come holds up nothing but its own chunk.
#include "gram_schmidt.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "kernels/kernel.h"
#include "numeric.h"
#include "parallel.h"

namespace {

// Elements of r a chunk updates at least: a multiple of a cache line, so that
// no two threads write one line. Longer chunks read the earlier residuals in
// longer runs, which the processor's prefetching prefers.
constexpr int element_grain = 256;
// Earlier patterns a chunk takes the dots of: a multiple of the dot kernel's group.
constexpr int pattern_grain = 32;

constexpr int finished = -1;  // the step number that sends the threads home

struct Steps {
    std::atomic<int> open{finished - 1};  // the step open for claims; none yet
    std::atomic<uint64_t> claims{0};      // step << 32 | chunks claimed of it
    std::atomic<int> done{0};             // chunks of the open step finished
};

// Elements of an update chunk: about two chunks a thread.
int update_length(int n, int workers) {
    const int share = (n + 2 * workers - 1) / (2 * workers);
    return workers == 1 ? n : std::max(element_grain, (share + element_grain - 1) / element_grain * element_grain);
}

int chunks(int step, int n, int length) {
    const int i = step / 2;
    return step % 2 == 0 ? (i + pattern_grain - 1) / pattern_grain : (n + length - 1) / length;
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

void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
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
            pause();
        else
            std::this_thread::yield();
    }
}

// The other threads: each step opened, until the last.
template <typename Work>
void help(Steps& steps, int n, int length, const Work& work) {
    int seen = finished - 1;
    for (;;) {
        int step = steps.open.load(std::memory_order_acquire);
        for (int spin = 0; step == seen && spin < 20000; spin++) {
            pause();
            step = steps.open.load(std::memory_order_acquire);
        }
        if (step == seen) {
            steps.open.wait(seen, std::memory_order_acquire);
            continue;
        }
        if (step == finished)
            return;
        take_chunks(steps, step, chunks(step, n, length), work);
        seen = step;
    }
}

float coefficient(float dot, float norm) {
    return static_cast<float>(Extended(dot) / Extended(norm));
}

}  // namespace

void reduce_residuals(const float* const* vectors, float* const* residuals, float* norms, int count,
                      int n, int workers, const std::function<void(int)>& before,
                      const std::function<void(int)>& after) {
    // dots, then (the calling thread) coefficients: 0 where the pattern is not stored
    std::vector<float> coefficients(static_cast<size_t>(count));
    const int length = update_length(n, workers);  // elements of an update chunk
    float* c = coefficients.data();
    auto work = [&](int step, int chunk) {
        const int i = step / 2;
        if (step % 2 == 0) {
            const int j0 = chunk * pattern_grain, j1 = std::min(i, j0 + pattern_grain);
            kernel::signed_dots(vectors[i], residuals + j0, j1 - j0, n, c + j0);
            return;
        }
        const int l0 = chunk * length, l1 = std::min(n, l0 + length);
        float* r = residuals[i] + l0;
        std::copy(vectors[i] + l0, vectors[i] + l1, r);
        for (int j = 0; j < i; j++)
            if (norms[j] != 0.0f)
                kernel::subtract_multiple(r, residuals[j] + l0, c[j], l1 - l0);
    };
    Steps steps;
    run_team(workers, [&](int worker, int) {
        if (worker != 0) {
            help(steps, n, length, work);
            return;
        }
        for (int i = 0; i < count; i++) {
            if (i == 0)
                before(0);
            const int dots = 2 * i, update = 2 * i + 1;
            if (i > 0) {
                take_chunks(steps, dots, chunks(dots, n, length), work);  // opened with the norm of i - 1
                wait_for_chunks(steps, chunks(dots, n, length));
            }
            for (int j = 0; j < i; j++)
                c[j] = norms[j] != 0.0f ? coefficient(c[j], norms[j]) : 0.0f;
            open_step(steps, update);
            take_chunks(steps, update, chunks(update, n, length), work);
            wait_for_chunks(steps, chunks(update, n, length));
            if (i + 1 < count)
                open_step(steps, dots + 2);
            norms[i] = kernel::sum_of_squares(residuals[i], n);
            after(i);
            if (i + 1 < count)
                before(i + 1);
        }
        open_step(steps, finished);
    });
}
