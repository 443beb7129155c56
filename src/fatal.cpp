// Fatal errors and memory blocks: every failure ends the run here.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver.h"

void* reserve_block;

void fatal_error(const char* format, ...) {
    fprintf(stderr, "\nError %s: ", program_name);
    va_list values;
    va_start(values, format);
    vfprintf(stderr, format, values);
    va_end(values);
    fputs("\n\n", stderr);
    exit(1);
}

[[noreturn]] static void out_of_memory() {
    free(reserve_block);
    reserve_block = nullptr;
    fatal_error("Out of memory!");
}

// The reserve is taken straight from the heap; a heap that cannot give it
// is no error. A library allocation that fails ends the run the same way as
// ours.
void take_reserve_block() {
    reserve_block = malloc(1024);
    std::set_new_handler(out_of_memory);
}

void* allocate_block(size_t size) {
    void* block = size ? malloc(size) : nullptr;
    if (!block)
        out_of_memory();
    return block;
}

void* resize_block(void* block, size_t size) {
    void* resized = size ? realloc(block, size) : nullptr;
    if (!resized)
        out_of_memory();
    return resized;
}

void release_block(void* block) {
    free(block);
}

char* copy_string(const char* text) {
    if (!text)
        text = "";
    size_t size = strlen(text) + 1;
    return static_cast<char*>(memcpy(allocate_block(size), text, size));
}
