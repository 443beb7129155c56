// The data line reader: the pieces of a file, each counted as a line, and
// the data lines among them (line_piece.h).
#include "line_reader.h"

#include <cstring>

#include "fatal.h"
#include "line_piece.h"

void open_data_file(LineReader& reader, const char* file_name) {
    reader.file = fopen(file_name, "r");
    if (!reader.file)
        fatal_error("File \"%s\" not found", file_name);
    reader.name = file_name;
    reader.line_number = 0;
    reader.ended = false;
    reader.buffer[0] = '\0';
}

void close_data_file(LineReader& reader) {
    fclose(reader.file);
    reader.file = nullptr;
}

char* next_data_line(LineReader& reader, bool required) {
    char* buffer = reader.buffer;
    // A failed read ends the run; the end of the file ends the reading.
    auto next_byte = [&reader] {
        const int c = getc_unlocked(reader.file);
        if (c == EOF) {
            if (ferror(reader.file))
                fatal_read_error(reader);
            reader.ended = true;
        }
        return c;
    };
    for (;;) {
        const int text_length = read_line_piece(buffer, reader.ended, next_byte);
        if (text_length < 0) {
            if (required)
                fatal_end_of_file(reader);
            return nullptr;
        }
        reader.line_number++;
        int line_length;
        if (const char* line = data_line_in(buffer, text_length, &line_length)) {
            if (line != buffer)
                memmove(buffer, line, static_cast<size_t>(line_length) + 1);
            return buffer;
        }
    }
}

long data_offset(const LineReader& reader) {
    return ftell(reader.file);
}

FILE* open_data_view(const LineReader& reader) {
    return fopen(reader.name, "r");
}

void close_data_view(FILE* view) {
    fclose(view);
}

size_t read_data_at(FILE* view, long offset, char* buffer, size_t size, bool& failed) {
    if (size == 0)
        return 0;
    if (offset < 0 || fseek(view, offset, SEEK_SET) != 0) {
        failed = true;
        return 0;
    }
    const size_t length = fread(buffer, 1, size, view);
    if (length < size && ferror(view))
        failed = true;
    return length;
}

void fatal_read_error(const LineReader& reader) {
    fatal_error("Unable to read file \"%s\"", reader.name);
}

void fatal_end_of_file(const LineReader& reader) {
    fatal_error("Unexpected end of file in \"%s\"", reader.name);
}

void fatal_line_error(const LineReader& reader) {
    fatal_error("File \"%s\", line %li", reader.name, reader.line_number);
}
