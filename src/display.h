// The display: states as text pictures, '@' active and '.' inactive.
// One-row pictures are written at once, a line each; taller ones are
// collected side by side in row buffers, two blanks apart, and the block is
// written when the next picture would not fit the console.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "network.h"

struct Display {
    FILE* out;               // where the pictures go
    int width;               // picture width in cells, >= 1
    int height;              // picture rows, >= 1
    int columns;             // console width, 1..255
    std::vector<char> rows;  // height row buffers of columns + 1 bytes, when height > 1
    int row_length;          // characters in every row buffer
    std::vector<char> line;  // width characters and a line feed: a picture row written at once
};

// A display with empty row buffers for pictures of shape on a console of columns.
Display start_display(FILE* out, const Shape& shape, int columns);
void show_state(Display& display, const int16_t* state);  // one picture of the picture units
void end_display(Display& display);  // writes what is still pending at the end of the run
