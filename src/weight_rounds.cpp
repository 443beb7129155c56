// The writer's rounds: round r of 2 * workers blocks is formatted by the
// threads while the calling thread writes round r - 1, so the text of the
// whole file is never held at once.
#include "weight_rounds.h"

#include <algorithm>

#include "kernels/kernel.h"
#include "parallel.h"
#include "weight_layout.h"

// The lines of count weights of the triangle from weight first on.
static size_t format_triangle(const WeightMatrix& weights, size_t first, size_t count, char* text) {
    const int n = weights.units;
    int i = triangle_row(n, first);
    size_t j = static_cast<size_t>(i) + (first - triangle_start(n, i));
    size_t length = 0;
    while (count > 0) {
        const size_t run = std::min(count, static_cast<size_t>(n) - j);
        length += kernel::format_weights(weight_row(weights, i) + j, run, text + length);
        count -= run;
        j = static_cast<size_t>(++i);
    }
    return length;
}

WeightRounds plan_weight_rounds(const WeightMatrix& weights, int workers, size_t block_lines) {
    WeightRounds plan;
    const int n = weights.units;
    plan.total = triangle_start(n, n);
    // Blocks small enough that two rounds of them stay a small share of the
    // matrix (about an eighth of it), large enough that a round is worth its threads.
    const size_t share =
        std::max<size_t>(4096, plan.total / (32 * static_cast<size_t>(std::max(workers, 1))));
    plan.lines = std::max<size_t>(1, std::min({block_lines, plan.total, share}));
    plan.blocks = (plan.total + plan.lines - 1) / plan.lines;
    plan.per_round = std::min(plan.blocks, 2 * static_cast<size_t>(std::max(workers, 1)));
    plan.rounds = (plan.blocks + plan.per_round - 1) / plan.per_round;
    for (std::vector<TextBuffer>& set : plan.sets) {
        set.resize(plan.per_round);
        for (TextBuffer& buffer : set)
            buffer.text.reset(new char[plan.lines * kernel::weight_text_size]);
    }
    return plan;
}

bool write_weight_rounds(WeightRounds& plan, Replacement& file, const WeightMatrix& weights, int workers,
                         const Poll* poll, const RowsReady* ready) {
    const size_t lines = plan.lines, total = plan.total, per_round = plan.per_round;
    auto blocks_of_round = [&](size_t r) { return std::min(per_round, plan.blocks - r * per_round); };
    bool written = true;
    for (size_t r = 0; r <= plan.rounds && written; r++) {
        std::vector<TextBuffer>& formatting = plan.sets[r % 2];
        const std::vector<TextBuffer>& writing = plan.sets[(r + 1) % 2];
        const size_t count = r < plan.rounds ? blocks_of_round(r) : 0;
        const size_t done = r > 0 ? blocks_of_round(r - 1) : 0;
        // What the rounds before the one written now have put in the file:
        // the thread that formats the round's first block sets the disk
        // writing it, which spares the writing thread that work.
        const long long written_before = file.appended;
        run_row_blocks_beside(
            workers, static_cast<int>(count), 1,
            [&](int k0, int k1, int) {
                if (k0 == 0)
                    start_writeback(file, written_before);
                for (int k = k0; k < k1; k++) {
                    const size_t first = (r * per_round + static_cast<size_t>(k)) * lines;
                    const size_t length = std::min(lines, total - first);
                    if (ready)
                        (*ready)(triangle_row(weights.units, first + length - 1) + 1);
                    TextBuffer& buffer = formatting[static_cast<size_t>(k)];
                    buffer.length = format_triangle(weights, first, length, buffer.text.get());
                }
            },
            [&] {
                long long bytes = 0;
                for (size_t k = 0; k < done; k++)
                    bytes += static_cast<long long>(writing[k].length);
                reserve_replacement(file, bytes);
                for (size_t k = 0; k < done && written; k++)
                    written = append_replacement(file, writing[k].text.get(), writing[k].length);
            },
            poll);
    }
    return written;
}
