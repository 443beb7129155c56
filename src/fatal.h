// Fatal errors, the program name in their messages, and the reserve block
// that an exhausted heap gives back before "Out of memory!".
#pragma once

// Writes "\nError NAME: ", the message and "\n\n" to stderr; exits with status 1.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name is the file-name part of path without its extension, at most 8
// characters: C:\BIN\PROG.EXE gives PROG, ..\a.b.c gives a.b.
void set_program_name(const char* path);
const char* program_name();

// Takes the 1024-byte reserve block (none is no error) and makes every failed
// allocation release it and end the run with "Out of memory!", so that no
// allocation ever returns empty-handed.
void take_reserve_block();
bool has_reserve_block();

// Releases the reserve block and ends the run with "Out of memory!": a
// record that no block of the allowed size can hold ends this way too.
[[noreturn]] void out_of_memory();
