// Faster forms of the weight text, bit for bit those of kernels/reference.h.
#pragma once

#include <cstddef>

#include "kernels/reference.h"

namespace fast {

using reference::weight_text_size;
size_t format_weight(float weight, char* text);  // what "%f\r\n" writes
double parse_weight(const char* text);           // what scan_decimal gives

// As in kernels/reference.h.
size_t format_weights(const float* weights, size_t count, char* text);

// As in kernels/reference.h; an ordinary line (a line feed within 2,047
// bytes, no NUL or SUB, no carriage return but one just before the line
// feed) is read in place, any other goes to the defining form.
using reference::WeightLines;
WeightLines scan_weight_lines(const char* text, size_t length, float* weights);

}  // namespace fast
