// Fatal errors raised as exceptions, and the program's report of them. The
// program name and the reserve block are the only process-wide state.
#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engram/errors.h"

static char program_name_text[9];  // up to 8 characters, set once at start-up
static void* reserve_block;        // 1024 bytes held back until an allocation fails

// Formats in two passes: the first only measures, the second writes. A measuring pass that fails
// or finds nothing gives an empty string.
static std::string formatted(const char* format, va_list values) {
    va_list again;
    // The first vsnprintf uses up the list it is given, so it gets a copy and values stays fresh
    // for the second.
    va_copy(again, values);
    const int length = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is the terminator, which lands on the string's own.
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, values);
    return text;
}

void fatal_error(const char* format, ...) {
    va_list values;
    va_start(values, format);
    std::string message = formatted(format, values);
    va_end(values);
    throw engram::Error(message);
}

void fatal_file_error(const char* file_name, long line, const char* format, ...) {
    va_list values;
    va_start(values, format);
    std::string message = formatted(format, values);
    va_end(values);
    throw engram::FileError(message, file_name, line);
}

void fatal_unsettled(const int16_t* state, int units, long changes) {
    // The longest text fits: 29 characters, up to 20 for a 64-bit long, 8 more and the NUL make
    // 58.
    char message[64];
    snprintf(message, sizeof message, "Recall does not settle after %li changes", changes);
    // The exception carries its own copy of the units elements, since the caller's array may be
    // gone once the stack unwinds.
    throw engram::DoesNotSettle(message, std::vector<int16_t>(state, state + units), changes);
}

void out_of_memory() {
    throw std::bad_alloc();
}

void report_error(const char* message) {
    fprintf(stderr, "\nError %s: %s\n\n", program_name_text, message);
}

void set_program_name(const char* path) {
    while (*path == ' ')
        path++;
    const char* name = path;
    for (const char* c = path; *c; c++)
        if (*c == '\\' || *c == '/')
            name = c + 1;
    // A drive prefix counts only when no separator was found: C:PROG.EXE becomes PROG.EXE here,
    // then PROG below.
    if (name == path && path[0] && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        name = path + 2;
    size_t length = strlen(name);
    // Only the last dot cuts, and a name such as .cfg becomes empty.
    if (const char* dot = strrchr(name, '.'))
        length = static_cast<size_t>(dot - name);
    if (length > 8)
        length = 8;
    memcpy(program_name_text, name, length);
    program_name_text[length] = '\0';
}

const char* program_name() {
    return program_name_text;
}

// The reserve is taken straight from the heap.
void take_reserve_block() {
    // A second call keeps the block already held; a failed malloc leaves null, so a later call
    // tries again.
    if (!reserve_block)
        reserve_block = malloc(1024);
}

bool has_reserve_block() {
    return reserve_block != nullptr;
}

void release_reserve_block() {
    free(reserve_block);
    // Cleared so that a repeated release frees null, which does nothing.
    reserve_block = nullptr;
}
