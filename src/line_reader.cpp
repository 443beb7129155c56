// The data line reader: the pieces of a file, each counted as a line, and
// the data lines among them (line_piece.h).
#include "line_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "line_piece.h"

// Delivers a data file's lines one at a time, then lets the remaining bytes be read by position.
// The open file, line count, ended flag and buffer in LineReader carry the state between calls, so
// open_data_file comes first, and each next_data_line overwrites the line before it. data_offset
// tells where that reading stopped, and read_data_at goes on from there without moving the stream.
void open_data_file(LineReader& reader, const char* file_name) {
    reader.file = fopen(file_name, "r");
    if (!reader.file)
        fatal_file_error(file_name, 0, "File \"%s\" not found", file_name);
    reader.name = file_name;
    reader.line_number = 0;
    reader.ended = false;
    reader.buffer[0] = '\0';
}

void close_data_file(LineReader& reader) {
    fclose(reader.file);
    // Keeps the destructor from closing the file a second time.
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
            // A last line without a line feed is still delivered; the flag makes the following
            // call find nothing.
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
        // Counts comments and blank pieces too, so messages give the position in the file.
        reader.line_number++;
        int line_length;
        if (const char* line = data_line_in(buffer, text_length, &line_length)) {
            // The regions overlap, hence memmove; the extra byte carries the NUL along.
            if (line != buffer)
                memmove(buffer, line, static_cast<size_t>(line_length) + 1);
            return buffer;
        }
    }
}

long long regular_file_size(const LineReader& reader) {
    struct stat status;
    if (fstat(fileno(reader.file), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return static_cast<long long>(status.st_size);
}

long data_offset(const LineReader& reader) {
    // Leaves out what stdio has buffered ahead. A failure gives -1, which read_data_at reports
    // through failed.
    return ftell(reader.file);
}

size_t read_data_at(const LineReader& reader, long offset, char* buffer, size_t size, bool& failed) {
    const int descriptor = fileno(reader.file);
    size_t length = 0;
    if (offset < 0) {
        failed = true;
        return 0;
    }
    // pread may return less than asked for, so it is repeated until size is reached, the file ends
    // or a read fails.
    while (length < size) {
        const ssize_t got = pread(descriptor, buffer + length, size - length,
                                  static_cast<off_t>(offset) + static_cast<off_t>(length));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failed = true;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    return length;
}

void fatal_read_error(const LineReader& reader) {
    fatal_file_error(reader.name, 0, "Unable to read file \"%s\"", reader.name);
}

void fatal_end_of_file(const LineReader& reader) {
    fatal_file_error(reader.name, 0, "Unexpected end of file in \"%s\"", reader.name);
}

void fatal_line_error(const LineReader& reader) {
    fatal_file_error(reader.name, reader.line_number, "File \"%s\", line %li", reader.name,
                     reader.line_number);
}
