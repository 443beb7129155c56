// The data line in a line piece.
#include "line_piece.h"

#include <cstring>

char* data_line_in(char* piece) {
    const char* end = piece + strlen(piece);
    const char* first = trim_data_line(piece, &end);
    if (!first)
        return nullptr;
    piece[end - piece] = '\0';
    return piece + (first - piece);
}
