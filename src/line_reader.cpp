// The data line reader: comment and blank lines skipped, blanks trimmed,
// pieces of at most 2,047 bytes, each counted as a line.
#include "line_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "text.h"

// Reads the bytes up to and including the next line feed, at most 2,047 of
// them; carriage returns are dropped. A SUB byte ends the file: nothing after
// it is read, so a stream that goes on behind it is left alone. Returns the
// length of the text, which ends at the first NUL, or -1 when not a single
// byte could be read.
static int read_piece(LineReader& reader) {
    char* buffer = reader.buffer;
    int length = 0;
    int text_length = -1;
    while (!reader.ended && length < line_buffer_size - 1) {
        int c = getc_unlocked(reader.file);
        if (c == EOF) {
            if (ferror(reader.file))
                fatal_read_error(reader);
            reader.ended = true;
            break;
        }
        if (c == '\r')
            continue;
        if (c == 0x1A) {
            reader.ended = true;
            break;
        }
        if (c == '\0' && text_length < 0)
            text_length = length;
        buffer[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buffer[length] = '\0';
    if (length == 0)
        return -1;
    return text_length < 0 ? length : text_length;
}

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
    reader.file = nullptr;
}

char* next_data_line(LineReader& reader, bool required) {
    char* buffer = reader.buffer;
    for (;;) {
        int length = read_piece(reader);
        if (length < 0) {
            if (required)
                fatal_end_of_file(reader);
            return nullptr;
        }
        reader.line_number++;
        size_t end = static_cast<size_t>(length);
        while (end > 0 && is_blank(buffer[end - 1]))
            end--;
        size_t start = 0;
        while (start < end && is_blank(buffer[start]))
            start++;
        if (start == end || buffer[start] == '#')
            continue;
        if (start > 0)
            memmove(buffer, buffer + start, end - start);
        buffer[end - start] = '\0';
        return buffer;
    }
}

long long regular_file_size(const LineReader& reader) {
    struct stat status;
    if (fstat(fileno(reader.file), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return static_cast<long long>(status.st_size);
}

long data_offset(const LineReader& reader) {
    return ftell(reader.file);
}

size_t read_data_at(const LineReader& reader, long offset, char* buffer, size_t size, bool& failed) {
    const int descriptor = fileno(reader.file);
    size_t length = 0;
    if (offset < 0) {
        failed = true;
        return 0;
    }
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
