// The display of states as text pictures.
#include "display.h"

#include <cstring>

static char cell_of(const int16_t* state, int unit) {
    return state[unit] > 0 ? '@' : '.';
}

static char* row_buffer(Display& display, int r) {
    return display.rows.data() + static_cast<size_t>(r) * static_cast<size_t>(display.columns + 1);
}

Display start_display(FILE* out, const Shape& shape, int columns) {
    Display display{out, shape.width, shape.height, columns, {}, 0, {}};
    if (display.height > 1)
        display.rows.assign(static_cast<size_t>(display.height) * static_cast<size_t>(columns + 1), '\0');
    display.line.assign(static_cast<size_t>(display.width) + 1, '\n');
    return display;
}

// Writes the pending block and empties the row buffers.
static void flush_rows(Display& display) {
    for (int r = 0; r < display.height; r++) {
        char* row = row_buffer(display, r);
        fputs(row, display.out);
        fputc('\n', display.out);
        row[0] = '\0';
    }
    fputc('\n', display.out);
    display.row_length = 0;
}

// Row r of the picture and its line feed, written at once.
static void write_picture_row(Display& display, const int16_t* state, int r) {
    char* line = display.line.data();
    for (int c = 0; c < display.width; c++)
        line[c] = cell_of(state, r * display.width + c);
    fwrite(line, 1, display.line.size(), display.out);
}

// A picture wider than the console does not fit a row buffer: it is written
// at once, after the pending block, as a block of its own.
static void write_wide_picture(Display& display, const int16_t* state) {
    if (display.row_length > 0)
        flush_rows(display);
    for (int r = 0; r < display.height; r++)
        write_picture_row(display, state, r);
    fputc('\n', display.out);
}

void show_state(Display& display, const int16_t* state) {
    const int width = display.width;
    if (display.height == 1) {
        write_picture_row(display, state, 0);
        return;
    }
    if (width > display.columns) {
        write_wide_picture(display, state);
        return;
    }
    if (display.row_length + width + 2 >= display.columns)
        flush_rows(display);
    const int gap = display.row_length > 0 ? 2 : 0;
    for (int r = 0; r < display.height; r++) {
        char* end = row_buffer(display, r) + display.row_length;
        if (gap)
            end = static_cast<char*>(memcpy(end, "  ", 2)) + 2;
        for (int c = 0; c < width; c++)
            *end++ = cell_of(state, r * width + c);
        *end = '\0';
    }
    display.row_length += gap + width;
}

void end_display(Display& display) {
    if (display.height > 1 && display.row_length > 0)
        flush_rows(display);
    if (display.height == 1)
        fputc('\n', display.out);
}
