// The pattern file: a "width height" header, then labelled pictures.
#include "pattern_file.h"

#include "fatal.h"
#include "line_reader.h"
#include "numeric.h"
#include "text.h"

// The header sets the picture size, or must repeat the loaded weight file's.
static void read_pattern_header(LineReader& reader, Shape& shape, bool shape_given) {
    long long size[2];
    if (scan_integers(next_data_line(reader, true), 2, size) != 2)
        fatal_line_error(reader);
    const long long width = size[0], height = size[1];
    // With a loaded weight file the header is only compared: this path returns before any write,
    // so shape keeps the units it came in with.
    if (shape_given) {
        if (width != shape.width)
            fatal_file_error(reader.name, 0, "Illegal value for %s in file \"%s\"", "width", reader.name);
        if (height != shape.height)
            fatal_file_error(reader.name, 0, "Illegal value for %s in file \"%s\"", "height", reader.name);
        return;
    }
    // Both sides are tested for sign first, since -3 x -4 would otherwise pass the limit below as
    // 12.
    if (width < 1)
        fatal_error("Illegal value for %s", "width");
    if (height < 1)
        fatal_error("Illegal value for %s", "height");
    const int bias = shape.no_mirror ? 1 : 0;
    // Each side is checked before the product, which keeps the multiplication from overflowing.
    // The bias unit counts too: 127 x 129 is 16383 and passes without it, but is refused with it.
    if (width > max_units || height > max_units || width * height + bias > max_units)
        fatal_file_error(reader.name, reader.line_number,
                         "File \"%s\", line %li: picture size %lli x %lli exceeds the limit of 16383 units",
                         reader.name, reader.line_number, width, height);
    shape.width = static_cast<int16_t>(width);
    shape.height = static_cast<int16_t>(height);
    shape.units = static_cast<int16_t>(width * height + bias);
}

// A new record at the end of the table, which grows by 64 records at a time;
// the 4,033rd pattern would need a block beyond 65,535 bytes.
static Pattern& add_pattern(PatternTable& table, const char* label, int units) {
    // Capacity starts at 0, so the first pattern reserves 64 records and the 65th raises that to
    // 128.
    if (table.records.size() == static_cast<size_t>(table.capacity)) {
        if (table.capacity == max_patterns)
            out_of_memory();
        table.capacity = static_cast<int16_t>(table.capacity + 64);
        // Growing may move the records, so a reference returned earlier must not be used after the
        // next call.
        table.records.reserve(static_cast<size_t>(table.capacity));
    }
    Pattern& pattern = table.records.emplace_back();
    pattern.label = label;
    pattern.vector.assign(static_cast<size_t>(units), 0.0f);
    return pattern;
}

// Header first, because it fixes the vector length; then each label is followed by height rows. A
// missing label line is the normal end of the table.
PatternTable load_patterns(const char* file_name, Shape& shape, bool shape_given) {
    LineReader reader;
    open_data_file(reader, file_name);
    read_pattern_header(reader, shape, shape_given);
    const int width = shape.width, height = shape.height;
    PatternTable table;
    while (const char* label = next_data_line(reader, false)) {
        Pattern& pattern = add_pattern(table, label, shape.units);
        // The bias element comes after the picture cells: a 3 x 2 header gives 7 units, cells 0 to
        // 5 and bias 6.
        if (shape.no_mirror)
            pattern.vector[static_cast<size_t>(shape.units - 1)] = 1.0f;
        for (int row = 0; row < height; row++) {
            float* cells = pattern.vector.data() + row * width;
            read_picture_row(next_data_line(reader, true), width, reader,
                             [cells](int column, int value) { cells[column] = static_cast<float>(value); });
        }
    }
    close_data_file(reader);
    return table;
}
