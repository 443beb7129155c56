// The number scanners of the data files.
#include "text.h"

#include <climits>
#include <cstdlib>
#include <cstring>

static int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// One "%i" integer at *text; advances *text past it on success.
static bool scan_integer(const char** text, long long* value) {
    const char* c = *text;
    while (is_blank(*c))
        c++;
    bool negative = *c == '-';
    if (*c == '+' || *c == '-')
        c++;
    if (digit_value(*c) > 9)
        return false;
    int base = 10;
    if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X') && digit_value(c[2]) < 16) {
        base = 16;
        c += 2;
    } else if (c[0] == '0') {
        base = 8;
    }
    // The magnitude saturates at the largest value its sign allows.
    const unsigned long long limit = negative ? 1ull << 63 : LLONG_MAX;
    unsigned long long magnitude = 0;
    for (; digit_value(*c) < base; c++) {
        unsigned long long next =
            magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(*c));
        magnitude = (magnitude > ULLONG_MAX / 16 || next > limit) ? limit : next;
    }
    *value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    *text = c;
    return true;
}

int scan_integers(const char* text, int count, long long* values) {
    for (int converted = 0; converted < count; converted++)
        if (!scan_integer(&text, &values[converted]))
            return converted;
    return count;
}

// The longest prefix of the form [sign] digits [. digits] [(e|E) [sign]
// digits] with at least one mantissa digit.
size_t decimal_length(const char* text) {
    const char* c = text;
    if (*c == '+' || *c == '-')
        c++;
    size_t digits = strspn(c, "0123456789");
    c += digits;
    if (*c == '.') {
        size_t fraction = strspn(c + 1, "0123456789");
        digits += fraction;
        c += 1 + fraction;
    }
    if (digits == 0)
        return 0;
    if (*c == 'e' || *c == 'E') {
        const char* exponent = c + 1;
        if (*exponent == '+' || *exponent == '-')
            exponent++;
        size_t exponent_digits = strspn(exponent, "0123456789");
        if (exponent_digits > 0)
            c = exponent + exponent_digits;
    }
    return static_cast<size_t>(c - text);
}

// strtod converts just the decimal prefix, so "inf", "nan" and hexadecimal
// forms are no numbers here.
double scan_decimal(const char* text) {
    size_t length = decimal_length(text);
    if (length == 0)
        return 0.0;
    char number[2048];  // a data line holds at most 2,047 bytes
    if (length >= sizeof number)
        length = sizeof number - 1;
    memcpy(number, text, length);
    number[length] = '\0';
    return strtod(number, nullptr);
}
