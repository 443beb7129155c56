// The weight file: a "units width height flag" header, then the upper
// triangle of the weight matrix row by row, one "%f" value a line, CR LF.
// Both directions go in rounds of bounded buffers, so the text of the whole
// file is never held at once (weight_rounds.h, weight_chunks.h).
#include "weight_file.h"

#include <cmath>

#include "kernels/kernel.h"
#include "line_reader.h"
#include "weight_chunks.h"
#include "weight_layout.h"
#include "weight_rounds.h"

// The file is replaced whole (file_replace.h): a save that fails or is
// interrupted leaves the previous weights as they were, and "Weights saved"
// comes only once the new file has taken their place. The buffers are taken
// before the replacement is opened, so that between opening and committing
// it only a write can fail (or, in an exhausted heap, the start of a
// thread); the threads that format start after it, and so hold back the
// signals the caller holds back.
void save_weights(const WeightMatrix& weights, const Shape& shape, int workers, FILE* out,
                  const ReplacementWatch& watch, size_t block_lines, const RowsReady* ready) {
    save_weights_as(weights, shape, weight_file_name, workers, out, watch, nullptr, block_lines, ready);
}

// A failure raised half-way (a poll's) leaves through the replacement's
// destructor, which removes the temporary file.
void save_weights_as(const WeightMatrix& weights, const Shape& shape, const char* file_name, int workers,
                     FILE* out, const ReplacementWatch& watch, const Poll* poll, size_t block_lines,
                     const RowsReady* ready) {
    network_units(shape, weights);  // the matrix has the shape's size, or the run ends here
    char header[96];
    const int header_length = format_weight_header(shape, header, sizeof header);
    WeightRounds rounds = plan_weight_rounds(weights, workers, block_lines);
    Replacement file;
    open_replacement(file, file_name, watch);
    const bool written = append_replacement(file, header, static_cast<size_t>(header_length)) &&
                         write_weight_rounds(rounds, file, weights, workers, poll, ready);
    // A failed write ends the run only here, once the threads that format are done.
    if (!written)
        fail_replacement(file);
    commit_replacement(file);
    if (out)
        fprintf(out, "\nWeights saved in file \"%s\"\n", file_name);
}

// The upper triangle's weights one data line at a time: for files that are
// no regular file (a pipe, a device), where reading ahead could wait.
static void read_weights_by_line(LineReader& reader, WeightMatrix& weights) {
    const int n = weights.units;
    for (int i = 0; i < n; i++) {
        float* row = weight_row(weights, i);
        for (int j = i; j < n; j++) {
            const char* line = next_data_line(reader, true);
            const float weight = static_cast<float>(kernel::parse_weight(line));
            if (std::isinf(weight))
                fatal_beyond_range(reader, reader.line_number, line);
            row[j] = weight;
        }
    }
}

WeightMatrix load_weights(const char* file_name, Shape& shape, int workers, size_t part_bytes,
                          const Poll* poll) {
    LineReader reader;
    open_data_file(reader, file_name);
    shape = read_weight_header(reader);
    const int n = shape.units;
    // Every weight is written below: the upper triangle from the file, the
    // lower one mirrored from it.
    WeightMatrix weights{n, WeightValues(static_cast<size_t>(n) * static_cast<size_t>(n))};
    // The size and every byte come from the file opened, never by its name
    // again: another run may replace it meanwhile. After a SUB on the header
    // line nothing more is read: the line reader then meets the end of the file.
    const long long file_size = regular_file_size(reader);
    if (file_size >= 0 && !reader.ended)
        read_weights_in_chunks(reader, weights, workers, part_bytes, static_cast<size_t>(file_size), poll);
    else
        read_weights_by_line(reader, weights);
    close_data_file(reader);
    mirror_upper_triangle(weights, workers);
    return weights;
}
