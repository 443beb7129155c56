// The display. One-row pictures are written at once, a line each; taller
// ones are collected side by side in row buffers, two blanks apart, and the
// block is written when the next picture would not fit the console.
#include <cstdio>
#include <cstring>

#include "display.h"

static char** row_buffers;  // height buffers of screen_columns + 1 bytes
static int row_length;      // characters in every row buffer

static char cell_of(int unit) {
    return network.state[unit] > 0 ? '@' : '.';
}

void init_display() {
    if (network.height <= 1)
        return;
    row_buffers = static_cast<char**>(allocate_block(sizeof(char*) * static_cast<size_t>(network.height)));
    for (int r = 0; r < network.height; r++) {
        row_buffers[r] = static_cast<char*>(allocate_block(static_cast<size_t>(screen_columns) + 1));
        row_buffers[r][0] = '\0';
    }
    row_length = 0;
}

void flush_rows() {
    for (int r = 0; r < network.height; r++) {
        fputs(row_buffers[r], stdout);
        fputc('\n', stdout);
        row_buffers[r][0] = '\0';
    }
    fputc('\n', stdout);
    row_length = 0;
}

// A picture wider than the console does not fit a row buffer: it is written
// at once, after the pending block, as a block of its own.
static void write_wide_picture() {
    if (row_length > 0)
        flush_rows();
    for (int r = 0; r < network.height; r++) {
        for (int c = 0; c < network.width; c++)
            fputc(cell_of(r * network.width + c), stdout);
        fputc('\n', stdout);
    }
    fputc('\n', stdout);
}

void show_state() {
    const int width = network.width;
    if (network.height == 1) {
        for (int c = 0; c < width; c++)
            fputc(cell_of(c), stdout);
        fputc('\n', stdout);
        return;
    }
    if (width > screen_columns) {
        write_wide_picture();
        return;
    }
    if (row_length + width + 2 >= screen_columns)
        flush_rows();
    const int gap = row_length > 0 ? 2 : 0;
    for (int r = 0; r < network.height; r++) {
        char* end = row_buffers[r] + row_length;
        if (gap)
            end = static_cast<char*>(memcpy(end, "  ", 2)) + 2;
        for (int c = 0; c < width; c++)
            *end++ = cell_of(r * width + c);
        *end = '\0';
    }
    row_length += gap + width;
}

void end_display() {
    if (network.height > 1 && row_length > 0)
        flush_rows();
    if (network.height == 1)
        fputc('\n', stdout);
}
