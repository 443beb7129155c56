// What the plain loop of the line reader gives for a weight file: the
// defining form that the bulk reader is compared with, in the unit tests
// and in the fuzz target.
#pragma once

#include <string>
#include <vector>

struct Reading {
    std::vector<float> upper;  // the upper triangle's weights, row by row
    std::string error;         // the message that ends the run, or empty
};

// Reads the file named, of n units, past its header line, one data line a
// weight, as the line reader and the defining number scanner give them.
Reading read_line_by_line(const char* name, int n);
