/*
 * Builds the expected result one weight at a time, stopping at the first error and keeping the
 * weights read before it.
 */
#include "weight_reading.h"

#include <cmath>

#include "kernels/reference.h"
#include "line_reader.h"
#include "text.h"

Reading read_line_by_line(const char* name, int n) {
    LineReader reader;
    open_data_file(reader, name);
    next_data_line(reader, true);  // the header
    Reading reading;
    // The upper triangle includes the diagonal: n = 3 gives 3 * 4 / 2 = 6 weights.
    for (int k = 0; k < n * (n + 1) / 2; k++) {
        const char* line = next_data_line(reader, false);
        if (!line) {
            reading.error = std::string("Unexpected end of file in \"") + name + "\"";
            break;
        }
        const float weight = static_cast<float>(reference::parse_weight(line));
        // Tested after the narrowing, since 1e39 is finite as a double and infinite only as a
        // float.
        if (std::isinf(weight)) {
            reading.error = std::string("File \"") + name + "\", line " + std::to_string(reader.line_number) +
                            ": weight " + std::string(line, decimal_length(line)) +
                            " is beyond the float range";
            break;
        }
        reading.upper.push_back(weight);
    }
    close_data_file(reader);
    return reading;
}
