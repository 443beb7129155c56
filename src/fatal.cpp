// Fatal errors and memory blocks: every failure ends the run here. The program
// name and the reserve block are the only process-wide state of the program.
#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

static char program_name_text[9];  // up to 8 characters, set once at start-up
static void* reserve_block;         // 1024 bytes held back until an allocation fails

void fatal_error(const char* format, ...) {
    fprintf(stderr, "\nError %s: ", program_name_text);
    va_list values;
    va_start(values, format);
    vfprintf(stderr, format, values);
    va_end(values);
    fputs("\n\n", stderr);
    exit(1);
}

void set_program_name(const char* path) {
    while (*path == ' ')
        path++;
    const char* name = path;
    for (const char* c = path; *c; c++)
        if (*c == '\\' || *c == '/')
            name = c + 1;
    if (name == path && path[0] && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        name = path + 2;
    size_t length = strlen(name);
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

void out_of_memory() {
    free(reserve_block);
    reserve_block = nullptr;
    fatal_error("Out of memory!");
}

// The reserve is taken straight from the heap; every record is a standard
// container, so the new handler is the one path of a failed allocation.
void take_reserve_block() {
    if (!reserve_block)
        reserve_block = malloc(1024);
    std::set_new_handler(out_of_memory);
}

bool has_reserve_block() {
    return reserve_block != nullptr;
}
