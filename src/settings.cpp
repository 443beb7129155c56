// Environment settings: decimal digits within a range, or the default.
#include "settings.h"

#include "fatal.h"

std::optional<int> read_setting(const char* name, const char* text, int low, int high) {
    if (!text || !*text)
        return std::nullopt;
    bool digits_only = true;
    long long value = 0;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            digits_only = false;
        else if (value <= high)  // past the range already: more digits cannot bring it back
            value = value * 10 + (*c - '0');
    }
    if (!digits_only || value < low || value > high)
        fatal_error("Illegal value for %s: \"%s\" (a whole number from %i to %i)", name, text, low,
                    high);
    return static_cast<int>(value);
}
