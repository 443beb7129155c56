// The rules every data file's lines follow, written once: how a file is cut
// into line pieces, and which pieces are data lines. The line reader takes
// its pieces from a file, the defining weight scanner from a stretch of text.
#pragma once

#include <cstddef>

#include "text.h"

constexpr int line_piece_bytes = 2047;  // the longest line piece; a buffer holds one and a NUL

// Reads one line piece into piece, which has room for line_piece_bytes + 1
// bytes: the bytes up to and including the next line feed, never more than
// 2,047 of them, carriage returns dropped wherever they stand (and not
// counted). next_byte() gives the next byte, 0..255, or -1 at the end of the
// input. A SUB byte (0x1A) ends the file: it sets ended, and nothing is read
// once ended is set. Returns the piece's length, 0 when not a single byte
// was read; a NUL follows the piece.
template <typename NextByte>
int read_line_piece(char* piece, bool& ended, NextByte next_byte) {
    int length = 0;
    while (!ended && length < line_piece_bytes) {
        const int c = next_byte();
        if (c < 0)
            break;
        if (c == '\r')
            continue;
        if (c == 0x1A) {
            ended = true;
            break;
        }
        piece[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    piece[length] = '\0';
    return length;
}

// The data line in the text [first, *last) of a piece: the start of its
// bytes with the blanks at both ends trimmed, *last moved to their end; null
// for a blank piece or a comment (its first byte that is no blank is '#').
inline const char* trim_data_line(const char* first, const char** last) {
    const char* end = *last;
    while (end > first && is_blank(end[-1]))
        end--;
    while (first < end && is_blank(*first))
        first++;
    if (first == end || *first == '#')
        return nullptr;
    *last = end;
    return first;
}

// The data line in a piece read by read_line_piece, whose text ends at its
// first NUL: trimmed as above and ended by a NUL; null for no data line.
char* data_line_in(char* piece);
