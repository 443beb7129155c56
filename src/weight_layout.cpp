// The weight file's header and the arithmetic of the upper triangle.
#include "weight_layout.h"

#include <cstdio>

#include "fatal.h"
#include "numeric.h"
#include "parallel.h"
#include "text.h"

// The i rows before row i hold n, n - 1, ... weights, so i * n counts i(i - 1)/2 too many. For n =
// 4, row 2 begins at 8 - 1 = 7, after rows of 4 and 3. The division is exact, as row * row - row
// is even.
size_t triangle_start(int n, int i) {
    const size_t row = static_cast<size_t>(i);
    return row * static_cast<size_t>(n) - (row * row - row) / 2;
}

// Binary search for the last row that starts at or before t. For n = 4 the rows start at 0, 4, 7
// and 9, so t = 8 gives row 2. A t past the last weight gives the last row.
int triangle_row(int n, size_t t) {
    int low = 0, high = n - 1;
    while (low < high) {
        // Rounded up, so that low = middle moves on: with low 2 and high 3, rounding down would
        // give 2 again and never end.
        const int middle = (low + high + 1) / 2;
        if (triangle_start(n, middle) <= t)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

int format_weight_header(const Shape& shape, char* text, size_t size) {
    return snprintf(text, size, "%i %i %i %i\r\n", shape.units, shape.width, shape.height,
                    shape.no_mirror ? 1 : 0);
}

Shape read_weight_header(LineReader& reader) {
    long long header[4];
    if (scan_integers(next_data_line(reader, true), 4, header) != 4)
        fatal_line_error(reader);
    const long long units = header[0], width = header[1], height = header[2];
    const bool no_mirror = header[3] != 0;
    if (units > max_units)
        fatal_file_error(reader.name, reader.line_number,
                         "File \"%s\", line %li: units %lli exceed the limit of 16383", reader.name,
                         reader.line_number, units);
    // The tests run left to right, so width and height are bounded before they are multiplied. A 3
    // by 2 shape needs 6 units, or 7 with the flag set.
    if (units < 1 || width < 1 || height < 1 || width > max_units || height > max_units ||
        units != width * height + (no_mirror ? 1 : 0))
        fatal_file_error(reader.name, reader.line_number,
                         "File \"%s\", line %li: units %lli do not match width %lli and height %lli%s",
                         reader.name, reader.line_number, units, width, height,
                         no_mirror ? " with the bias unit" : "");
    return Shape{static_cast<int16_t>(units), static_cast<int16_t>(width), static_cast<int16_t>(height),
                 no_mirror};
}

void fatal_beyond_range(const LineReader& reader, long line, const char* number) {
    fatal_file_error(reader.name, line, "File \"%s\", line %li: weight %.*s is beyond the float range",
                     reader.name, line, static_cast<int>(decimal_length(number)), number);
}

// In tiles that stay in the cache; threads take blocks of rows j, reading
// only the upper triangle.
void mirror_upper_triangle(WeightMatrix& weights, int workers) {
    constexpr int tile = 64;
    const int n = weights.units;
    float* const W = weights.values.data();
    const size_t stride = static_cast<size_t>(n);
    run_row_blocks(workers, n, tile, [&](int j0, int j1, int) {
        for (int i0 = 0; i0 < j1; i0 += tile)
            for (int j = j0; j < j1; j++)
                for (int i = i0; i < i0 + tile && i < j; i++)
                    W[static_cast<size_t>(j) * stride + static_cast<size_t>(i)] =
                        W[static_cast<size_t>(i) * stride + static_cast<size_t>(j)];
    });
}
