// The weight file: a "units width height flag" header, then the upper
// triangle of the weight matrix row by row, one "%f" value a line, CR LF.
#include "weight_file.h"

#include <cmath>

#include "fatal.h"
#include "file_replace.h"
#include "kernels/kernel.h"
#include "line_reader.h"
#include "numeric.h"
#include "text.h"

// The file is replaced whole (file_replace.h): a save that fails or is
// interrupted leaves the previous weights as they were, and "Weights saved"
// comes only once the new file has taken their place.
void save_weights(const WeightMatrix& weights, const Shape& shape, FILE* out) {
    Replacement file = open_replacement(weight_file_name);
    const int n = shape.units;
    char text[1 << 16];
    size_t length = static_cast<size_t>(snprintf(text, sizeof text, "%i %i %i %i\r\n", shape.units,
                                                 shape.width, shape.height, shape.no_mirror ? 1 : 0));
    for (int i = 0; i < n; i++) {
        const float* row = weight_row(weights, i);
        for (int j = i; j < n; j++) {
            if (length + kernel::weight_text_size > sizeof text) {
                write_replacement(file, text, length);
                length = 0;
            }
            length += kernel::format_weight(row[j], text + length);
        }
    }
    write_replacement(file, text, length);
    commit_replacement(file);
    fprintf(out, "\nWeights saved in file \"%s\"\n", weight_file_name);
}

// The header must describe a network the other phases can size blocks from.
static Shape read_weight_header(LineReader& reader) {
    long long header[4];
    if (scan_integers(next_data_line(reader, true), 4, header) != 4)
        fatal_line_error(reader);
    const long long units = header[0], width = header[1], height = header[2];
    const bool no_mirror = header[3] != 0;
    if (units > max_units)
        fatal_error("File \"%s\", line %li: units %lli exceed the limit of 16383", reader.name,
                    reader.line_number, units);
    if (units < 1 || width < 1 || height < 1 || width > max_units || height > max_units ||
        units != width * height + (no_mirror ? 1 : 0))
        fatal_error("File \"%s\", line %li: units %lli do not match width %lli and height %lli%s",
                    reader.name, reader.line_number, units, width, height,
                    no_mirror ? " with the bias unit" : "");
    return Shape{static_cast<int16_t>(units), static_cast<int16_t>(width),
                 static_cast<int16_t>(height), no_mirror};
}

// W[j][i] = W[i][j] below the diagonal, in tiles that stay in the cache.
static void mirror_upper_triangle(WeightMatrix& weights) {
    constexpr int tile = 64;
    const int n = weights.units;
    float* W = weights.values.data();
    const size_t stride = static_cast<size_t>(n);
    for (int i0 = 0; i0 < n; i0 += tile)
        for (int j0 = i0; j0 < n; j0 += tile)
            for (int j = j0; j < j0 + tile && j < n; j++)
                for (int i = i0; i < i0 + tile && i < j; i++)
                    W[static_cast<size_t>(j) * stride + static_cast<size_t>(i)] =
                        W[static_cast<size_t>(i) * stride + static_cast<size_t>(j)];
}

WeightMatrix load_weights(const char* file_name, Shape& shape) {
    LineReader reader;
    open_data_file(reader, file_name);
    shape = read_weight_header(reader);
    const int n = shape.units;
    WeightMatrix weights{n, std::vector<float>(static_cast<size_t>(n) * static_cast<size_t>(n))};
    for (int i = 0; i < n; i++) {
        float* row = weight_row(weights, i);
        for (int j = i; j < n; j++) {
            const char* line = next_data_line(reader, true);
            const float weight = static_cast<float>(kernel::parse_weight(line));
            if (std::isinf(weight))
                fatal_error("File \"%s\", line %li: weight %.*s is beyond the float range",
                            reader.name, reader.line_number, static_cast<int>(decimal_length(line)), line);
            row[j] = weight;
        }
    }
    close_data_file(reader);
    mirror_upper_triangle(weights);
    return weights;
}
