// The pattern file: a "width height" header, then labelled pictures.
#include "files.h"

PatternTable pattern_table;

// The header sets the picture size, or must repeat the loaded weight file's.
static void read_pattern_header(FILE* file, const char* file_name) {
    long long size[2];
    if (scan_integers(next_data_line(file, true, file_name), 2, size) != 2)
        fatal_line_error(file_name);
    long long width = size[0], height = size[1];
    if (options.weight_file) {
        if (width != network.width)
            fatal_error("Illegal value for %s in file \"%s\"", "width", file_name);
        if (height != network.height)
            fatal_error("Illegal value for %s in file \"%s\"", "height", file_name);
        return;
    }
    if (width < 1)
        fatal_error("Illegal value for %s", "width");
    if (height < 1)
        fatal_error("Illegal value for %s", "height");
    if (width > max_units || height > max_units || width * height + network.no_mirror > max_units)
        fatal_error("File \"%s\", line %li: picture size %lli x %lli exceeds the limit of 16383 units",
                    file_name, line_number, width, height);
    network.width = static_cast<int16_t>(width);
    network.height = static_cast<int16_t>(height);
    network.units = static_cast<int16_t>(width * height + network.no_mirror);
}

static Pattern* add_pattern(const char* label) {
    PatternTable& table = pattern_table;
    if (table.count == table.capacity) {
        if (table.capacity == max_patterns)
            fatal_error("Out of memory!");
        table.capacity = static_cast<int16_t>(table.capacity + 64);
        table.records = static_cast<Pattern*>(
            resize_block(table.records, sizeof(Pattern) * static_cast<size_t>(table.capacity)));
    }
    Pattern* pattern = &table.records[table.count];
    pattern->label = copy_string(label);
    size_t bytes = sizeof(float) * static_cast<size_t>(network.units);
    pattern->vector = static_cast<float*>(allocate_block(bytes));
    pattern->residual = static_cast<float*>(allocate_block(bytes));
    return pattern;
}

void load_patterns() {
    const char* file_name = options.pattern_file;
    FILE* file = open_data_file(file_name);
    read_pattern_header(file, file_name);
    const int width = network.width, height = network.height;
    while (const char* label = next_data_line(file, false, file_name)) {
        Pattern* pattern = add_pattern(label);
        float* vector = pattern->vector;
        if (network.no_mirror)
            vector[network.units - 1] = 1.0f;
        for (int row = 0; row < height; row++) {
            float* cells = vector + row * width;
            read_picture_row(next_data_line(file, true, file_name), width, file_name,
                             [cells](int column, int value) { cells[column] = static_cast<float>(value); });
        }
        pattern_table.count++;
    }
    fclose(file);
}
