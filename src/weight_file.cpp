// The weight file: a "units width height flag" header, then the upper
// triangle of the weight matrix row by row, one "%f" value a line, CR LF.
#include <cmath>

#include "files.h"
#include "kernels/kernels.h"

// Every write and the close are checked: a weight file cut short by a full
// device must not be reported as saved.
static void write_or_fail(FILE* file, const char* text, size_t length) {
    if (fwrite(text, 1, length, file) != length)
        fatal_error("Unable to write file \"%s\"", weight_file_name);
}

void save_weights() {
    FILE* file = fopen(weight_file_name, "w");
    if (!file)
        fatal_error("Unable to create file \"%s\"", weight_file_name);
    const int n = network.units;
    char text[1 << 16];
    size_t length = static_cast<size_t>(snprintf(text, sizeof text, "%i %i %i %i\r\n", network.units,
                                                 network.width, network.height,
                                                 network.no_mirror ? 1 : 0));
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            if (length + weight_text_size > sizeof text) {
                write_or_fail(file, text, length);
                length = 0;
            }
            length += format_weight(network.weights[i][j], text + length);
        }
    write_or_fail(file, text, length);
    if (fflush(file) != 0 || ferror(file) || fclose(file) != 0)
        fatal_error("Unable to write file \"%s\"", weight_file_name);
    printf("\nWeights saved in file \"%s\"\n", weight_file_name);
}

// The header must describe a network the other phases can size blocks from.
static void read_weight_header(FILE* file, const char* file_name) {
    long long header[4];
    if (scan_integers(next_data_line(file, true, file_name), 4, header) != 4)
        fatal_line_error(file_name);
    long long units = header[0], width = header[1], height = header[2];
    int16_t no_mirror = header[3] != 0 ? 1 : 0;
    if (units > max_units)
        fatal_error("File \"%s\", line %li: units %lli exceed the limit of 16383", file_name,
                    line_number, units);
    if (units < 1 || width < 1 || height < 1 || width > max_units || height > max_units ||
        units != width * height + no_mirror)
        fatal_error("File \"%s\", line %li: units %lli do not match width %lli and height %lli%s",
                    file_name, line_number, units, width, height,
                    no_mirror ? " with the bias unit" : "");
    network.units = static_cast<int16_t>(units);
    network.width = static_cast<int16_t>(width);
    network.height = static_cast<int16_t>(height);
    network.no_mirror = no_mirror;
}

// W[j][i] = W[i][j] below the diagonal, in tiles that stay in the cache.
static void mirror_upper_triangle() {
    constexpr int tile = 64;
    const int n = network.units;
    float** W = network.weights;
    for (int i0 = 0; i0 < n; i0 += tile)
        for (int j0 = i0; j0 < n; j0 += tile)
            for (int j = j0; j < j0 + tile && j < n; j++)
                for (int i = i0; i < i0 + tile && i < j; i++)
                    W[j][i] = W[i][j];
}

void load_weights() {
    const char* file_name = options.weight_file;
    FILE* file = open_data_file(file_name);
    read_weight_header(file, file_name);
    const int n = network.units;
    const size_t row_bytes = sizeof(float) * static_cast<size_t>(n);
    network.weights = static_cast<float**>(allocate_block(sizeof(float*) * static_cast<size_t>(n)));
    for (int i = 0; i < n; i++)
        network.weights[i] = static_cast<float*>(allocate_block(row_bytes));
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            float weight = static_cast<float>(scan_decimal_fast(next_data_line(file, true, file_name)));
            if (std::isinf(weight))
                fatal_line_error(file_name);
            network.weights[i][j] = weight;
        }
    fclose(file);
    mirror_upper_triangle();
}
