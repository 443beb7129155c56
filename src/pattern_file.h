// The pattern file: a "width height" header, then labelled pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network.h"

struct Pattern {
    std::vector<float> vector;  // units elements, +1.0 active / -1.0 inactive; bias element +1.0
    std::string label;          // the label line, trimmed; 1..2,047 bytes
};

struct PatternTable {
    std::vector<Pattern> records;  // file order
    int16_t capacity = 0;          // records there is room for: grows in steps of 64, at most 4,032
};

// Reads the pattern file into a table. When shape_given (a weight file was
// loaded) the header must repeat shape's width and height; otherwise the
// header sets shape's width, height and units, with the bias unit when
// shape.no_mirror is set.
PatternTable load_patterns(const char* file_name, Shape& shape, bool shape_given);
