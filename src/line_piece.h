// The rules every data file's lines follow, written once: how a file is cut
// into line pieces, and which pieces are data lines. The line reader takes
// its pieces from a file, the defining weight scanner from a stretch of text.
#pragma once

#include "text.h"

constexpr int line_piece_bytes = 2047;  // the longest line piece; a buffer holds one and a NUL

// Reads one line piece into piece, which has room for line_piece_bytes + 1
// bytes: the bytes up to and including the next line feed, never more than
// 2,047 of them, carriage returns dropped wherever they stand (and not
// counted). next_byte() gives the next byte, 0..255, or -1 at the end of the
// input. A SUB byte (0x1A) ends the file: it sets ended, and nothing is read
// once ended is set. A NUL follows the piece. Returns the length of its text,
// which ends at its first NUL byte, or -1 when not a single byte was read.
template <typename NextByte>
int read_line_piece(char* piece, bool& ended, NextByte next_byte) {
    int length = 0;
    int text_length = -1;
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
        if (c == '\0' && text_length < 0)
            text_length = length;
        piece[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    piece[length] = '\0';
    if (length == 0)
        return -1;
    return text_length < 0 ? length : text_length;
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

// The data line in a piece whose text read_line_piece has measured:
// trimmed as above and ended by a NUL, its length in *line_length; null for
// no data line.
inline char* data_line_in(char* piece, int text_length, int* line_length) {
    const char* end = piece + text_length;
    const char* first = trim_data_line(piece, &end);
    if (!first)
        return nullptr;
    *line_length = static_cast<int>(end - first);
    piece[end - piece] = '\0';
    return piece + (first - piece);
}
