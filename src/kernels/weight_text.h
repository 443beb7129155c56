// Faster forms of the weight text, bit for bit those of kernels/reference.h.
#pragma once

#include <cstddef>

namespace fast {

constexpr size_t weight_text_size = 64;
size_t format_weight(float weight, char* text);  // what "%f\r\n" writes
double parse_weight(const char* text);           // what scan_decimal gives

}  // namespace fast
