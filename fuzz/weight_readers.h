// The fuzz target weight_readers: the same bytes through the fast forms and
// the defining ones of reading a weight file, aborting on any difference.
#pragma once

#include <string>

// bytes as a weight file (skipped unless its header is sound and small):
// the bulk reader at a thread count and part size chosen from the input
// against the line reader's loop, matrix bits or message; and the fast
// scanner, parser and formatter of weight text against the defining ones.
int compare_weight_readers(const std::string& bytes);
