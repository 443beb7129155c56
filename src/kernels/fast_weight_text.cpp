// Weight text in both directions, without printf's and strtod's general
// machinery for the common cases.
#include "kernels/fast_weight_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "line_piece.h"
#include "numeric.h"
#include "text.h"

namespace fast {

// The three digits of every number below 1000.
static constexpr auto digit_triples = [] {
    struct Triples {
        char text[1000][3];
    } triples{};
    for (int i = 0; i < 1000; i++) {
        triples.text[i][0] = static_cast<char>('0' + i / 100);
        triples.text[i][1] = static_cast<char>('0' + i / 10 % 10);
        triples.text[i][2] = static_cast<char>('0' + i % 10);
    }
    return triples;
}();

// |weight| * 10^6 is exact in double (24 + 14 significant bits, since
// 10^6 = 2^6 * 15625), and below 2^52 adding and taking away 2^52 rounds it
// to an integer, ties to even: the rounding "%f" makes of the exact binary
// value. The integer's digits are the integer part, a point, six digits.
static inline size_t format_one(float weight, char* text) {
    const double scaled = std::fabs(static_cast<double>(weight)) * 1e6;
    if (!(scaled < 0x1p52))  // large, infinite or NaN
        return static_cast<size_t>(snprintf(text, weight_text_size, "%f\r\n", printed(weight)));
    const int64_t millionths = static_cast<int64_t>((scaled + 0x1p52) - 0x1p52);
    char* c = text;
    *c = '-';
    c += std::signbit(weight);
    int64_t whole = millionths / 1000000;
    const int fraction = static_cast<int>(millionths - whole * 1000000);
    if (whole < 10) {
        *c++ = static_cast<char>('0' + whole);
    } else {
        char digits[20];
        int count = 0;
        for (; whole; whole /= 10)
            digits[count++] = static_cast<char>('0' + whole % 10);
        while (count)
            *c++ = digits[--count];
    }
    *c++ = '.';
    memcpy(c, digit_triples.text[fraction / 1000], 3);
    memcpy(c + 3, digit_triples.text[fraction % 1000], 3);
    memcpy(c + 6, "\r\n", 2);
    return static_cast<size_t>(c + 8 - text);
}

size_t format_weight(float weight, char* text) {
    return format_one(weight, text);
}

size_t format_weights(const float* weights, size_t count, char* text) {
    char* c = text;
    for (size_t k = 0; k < count; k++)
        c += format_one(weights[k], c);
    return static_cast<size_t>(c - text);
}

// Up to 15 digits make an integer below 2^53 and 10^f (f <= 15) is exact, so
// one correctly rounded division gives what strtod gives. The plain form
// [sign] digits [. digits] with 1 to 15 digits and no exponent: its value in
// *value and the byte after it; null for any other form.
static inline const char* plain_decimal(const char* text, double* value) {
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* c = text;
    const bool negative = *c == '-';
    if (*c == '+' || *c == '-')
        c++;
    // The 16th digit already means another form: nothing past it is read.
    uint64_t digits = 0;
    int count = 0, fraction = 0;
    for (; count < 16 && *c >= '0' && *c <= '9'; c++, count++)
        digits = digits * 10 + static_cast<uint64_t>(*c - '0');
    if (count < 16 && *c == '.')
        for (c++; count < 16 && *c >= '0' && *c <= '9'; c++, count++, fraction++)
            digits = digits * 10 + static_cast<uint64_t>(*c - '0');
    if (count == 0 || count > 15 || *c == 'e' || *c == 'E')
        return nullptr;
    const double magnitude = static_cast<double>(digits) / powers[fraction];
    *value = negative ? -magnitude : magnitude;
    return c;
}

// A line exactly as the writer writes it, at p: [-], 1 to 9 digits, a
// point, six digits, then LF or CR LF, all before end (p[8] may be the byte
// after end). Its value, the same integer over 10^6 as plain_decimal takes,
// in *value, and the start of the next line; null for anything else. The
// six digits are checked and converted eight bytes at a time (the bytes of
// "00" and the digits, most significant first, little-endian).
static inline const char* written_line(const char* p, const char* end, double* value) {
    const char* c = p;
    const bool negative = *c == '-';
    c += negative;
    uint64_t whole = 0;
    int count = 0;
    for (; c < end && *c >= '0' && *c <= '9' && count < 10; c++, count++)
        whole = whole * 10 + static_cast<uint64_t>(*c - '0');
    if (count == 0 || count > 9 || end - c < 8 || *c != '.')
        return nullptr;
    c++;
    uint64_t bytes;
    memcpy(&bytes, c, sizeof bytes);
    uint64_t digits = bytes << 16 | 0x3030;
    if (((digits & 0xF0F0F0F0F0F0F0F0) | (((digits + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
        0x3333333333333333)
        return nullptr;
    const char* next;
    if (c[6] == '\n')
        next = c + 7;
    else if (c[6] == '\r' && c + 7 < end && c[7] == '\n')
        next = c + 8;
    else
        return nullptr;
    digits -= 0x3030303030303030;
    digits = digits * 10 + (digits >> 8);
    digits = ((digits & 0x000000FF000000FF) * (100 + (1000000ull << 32)) +
              ((digits >> 16) & 0x000000FF000000FF) * (1 + (10000ull << 32))) >>
             32;
    const double magnitude = static_cast<double>(whole * 1000000 + (digits & 0xFFFFFFFF)) / 1e6;
    *value = negative ? -magnitude : magnitude;
    return next;
}

double parse_weight(const char* text) {
    double value;
    return plain_decimal(text, &value) ? value : scan_decimal(text);
}

// The line feed ending the line at p, or end; plain is cleared by a NUL, a
// SUB, or a carriage return not just before the line feed. Every byte of
// those is at most 0x1A; digits, signs and points are above.
static const char* line_end(const char* p, const char* end, bool& plain) {
    for (; p < end; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c > 0x1A)
            continue;
        if (c == '\n')
            return p;
        if (c == '\0' || c == 0x1A || (c == '\r' && (p + 1 == end || p[1] != '\n')))
            plain = false;
    }
    return end;
}

WeightLines scan_weight_lines(const char* text, size_t length, float* weights) {
    WeightLines found{0, 0, SIZE_MAX, 0, false, {}};
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        // A line as the writer writes it, or the number alone, then CR LF or LF.
        double value;
        if (const char* next = written_line(p, end, &value)) {
            found.lines++;
            const float weight = static_cast<float>(value);
            weights[found.weights++] = weight;  // below 10^9: never beyond the float range
            p = next;
            continue;
        }
        const char* after = plain_decimal(p, &value);
        if (after && after < end &&
            (*after == '\n' || (*after == '\r' && after + 1 < end && after[1] == '\n'))) {
            found.lines++;
            const float weight = static_cast<float>(value);
            if (std::isinf(weight))
                reference::note_beyond_range(found, found.weights, found.lines, p);
            weights[found.weights++] = weight;
            p = after + (*after == '\n' ? 1 : 2);
            continue;
        }
        bool plain = true;
        const char* const feed = line_end(p, end, plain);
        const char* const next = feed < end ? feed + 1 : end;
        if (plain && feed - p < line_piece_bytes) {
            // One piece: trimmed, the number read where it stands (a blank,
            // the line feed or text[length] follows it).
            found.lines++;
            const char* last = feed;
            if (const char* first = trim_data_line(p, &last)) {
                const float weight = static_cast<float>(parse_weight(first));
                if (std::isinf(weight))
                    reference::note_beyond_range(found, found.weights, found.lines, first);
                weights[found.weights++] = weight;
            }
        } else {
            const WeightLines odd =
                reference::scan_weight_lines(p, static_cast<size_t>(next - p), weights + found.weights);
            if (odd.beyond_range != SIZE_MAX)
                reference::note_beyond_range(found, found.weights + odd.beyond_range,
                                             found.lines + odd.beyond_range_line, odd.beyond_range_text);
            found.weights += odd.weights;
            found.lines += odd.lines;
            if (odd.ended) {
                found.ended = true;
                return found;
            }
        }
        p = next;
    }
    return found;
}

}  // namespace fast
