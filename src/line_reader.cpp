// The data line reader and the number scanners of the data files.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files.h"

char line_buffer[line_buffer_size];
long line_number;

// Reads the bytes up to and including the next line feed, at most 2,047 of
// them; carriage returns are dropped and a SUB byte ends the file. Returns
// the length of the text, which ends at the first NUL, or -1 when not a
// single byte could be read.
static int read_piece(FILE* file) {
    int length = 0;
    int text_length = -1;
    while (length < line_buffer_size - 1) {
        int c = getc_unlocked(file);
        if (c == EOF)
            break;
        if (c == '\r')
            continue;
        if (c == 0x1A) {
            while (getc_unlocked(file) != EOF) {
            }
            break;
        }
        if (c == '\0' && text_length < 0)
            text_length = length;
        line_buffer[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line_buffer[length] = '\0';
    if (length == 0)
        return -1;
    return text_length < 0 ? length : text_length;
}

FILE* open_data_file(const char* file_name) {
    FILE* file = fopen(file_name, "r");
    if (!file)
        fatal_error("File \"%s\" not found", file_name);
    line_number = 0;
    return file;
}

char* next_data_line(FILE* file, bool required, const char* file_name) {
    for (;;) {
        int length = read_piece(file);
        if (length < 0) {
            if (required)
                fatal_error("Unexpected end of file in \"%s\"", file_name);
            return nullptr;
        }
        line_number++;
        size_t end = static_cast<size_t>(length);
        while (end > 0 && is_blank(line_buffer[end - 1]))
            end--;
        size_t start = 0;
        while (start < end && is_blank(line_buffer[start]))
            start++;
        if (start == end || line_buffer[start] == '#')
            continue;
        if (start > 0)
            memmove(line_buffer, line_buffer + start, end - start);
        line_buffer[end - start] = '\0';
        return line_buffer;
    }
}

void fatal_line_error(const char* file_name) {
    fatal_error("File \"%s\", line %li", file_name, line_number);
}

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
        unsigned long long next = magnitude * static_cast<unsigned>(base) +
                                  static_cast<unsigned>(digit_value(*c));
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
// digits] with at least one mantissa digit; strtod converts just that
// prefix, so "inf", "nan" and hexadecimal forms are no numbers here.
double scan_decimal(const char* text) {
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
        return 0.0;
    if (*c == 'e' || *c == 'E') {
        const char* exponent = c + 1;
        if (*exponent == '+' || *exponent == '-')
            exponent++;
        size_t exponent_digits = strspn(exponent, "0123456789");
        if (exponent_digits > 0)
            c = exponent + exponent_digits;
    }
    char number[line_buffer_size];
    size_t length = static_cast<size_t>(c - text);
    if (length >= sizeof number)
        length = sizeof number - 1;
    memcpy(number, text, length);
    number[length] = '\0';
    return strtod(number, nullptr);
}
