// The data line reader of the three input files, and the picture cell
// syntax of their picture rows.
#pragma once

#include <cstdio>

#include "line_piece.h"

constexpr int line_buffer_size = line_piece_bytes + 1;  // one line piece and a NUL

// Closes its file when it goes, so that a failure met while reading leaves
// no file open.
struct LineReader {
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() {
        if (file)
            fclose(file);
    }
    FILE* file = nullptr;           // open for reading, or null once closed
    const char* name;               // as the user gave it, for messages
    long line_number;               // 1-based number of the line piece read last, 0 before
    bool ended;                     // the end of the file or a SUB byte was met: nothing more is read
    char buffer[line_buffer_size];  // the line last delivered
};

// Opens a data file and starts its line count; a file that cannot be opened
// raises "File \"%s\" not found".
void open_data_file(LineReader& reader, const char* file_name);
void close_data_file(LineReader& reader);

// The next data line in reader.buffer, trimmed of blanks, skipping comment
// and blank lines; null at the end of the file unless required, when the end
// is fatal. A SUB byte ends the file at once; a failed read (a directory
// among them) ends the run with "Unable to read file \"%s\"".
char* next_data_line(LineReader& reader, bool required);

// The rest of a regular file read by position, so that threads can read
// parts of it at once: its size, where the data lines stopped, and reads of
// raw bytes (SUB is the caller's to look for). Every read is of the file the
// reader opened, whatever happens to its name meanwhile.
long long regular_file_size(const LineReader& reader);  // -1 for no regular file
long data_offset(const LineReader& reader);
// Up to size bytes from offset on; fewer only at the end of the file. Safe
// from several threads at once. A failed read sets failed, for the caller to
// end the run with fatal_read_error once no other thread works.
size_t read_data_at(const LineReader& reader, long offset, char* buffer, size_t size, bool& failed);
[[noreturn]] void fatal_read_error(const LineReader& reader);  // "Unable to read file \"%s\""

[[noreturn]] void fatal_line_error(const LineReader& reader);   // "File \"%s\", line %li"
[[noreturn]] void fatal_end_of_file(const LineReader& reader);  // "Unexpected end of file in \"%s\""

// Reads one picture row of width cells from line; cell c is given to
// set_cell(c, +1 or -1). Blanks and tabs between cells are skipped; a bad
// character or a short row is fatal, naming the reader's file and line.
template <typename SetCell>
void read_picture_row(const char* line, int width, const LineReader& reader, SetCell set_cell) {
    int column = 0;
    for (const char* c = line; column < width; c++) {
        if (*c == ' ' || *c == '\t')
            continue;
        if (*c == '+' || *c == '1')
            set_cell(column++, 1);
        else if (*c == '-' || *c == '0')
            set_cell(column++, -1);
        else
            fatal_line_error(reader);
    }
}
