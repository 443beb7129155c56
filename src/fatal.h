// Fatal errors: every failure is raised here, as engram::Error, for the
// caller at the top to report. The program name in its messages and the
// reserve block that an exhausted heap gives back belong to the program.
#pragma once

#include <cstdint>
#include <vector>

// Raises engram::Error with the formatted message.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Raises engram::FileError: the message names the file, and line (0 for
// none) where it gives one.
[[noreturn]] void fatal_file_error(const char* file_name, long line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Raises engram::DoesNotSettle with the state reached after changes changes.
[[noreturn]] void fatal_unsettled(const int16_t* state, int units, long changes);

// Raises std::bad_alloc: a record that no block of the allowed size can hold.
[[noreturn]] void out_of_memory();

// The program's report of a failure: "\nError NAME: ", the message and "\n\n" on stderr.
void report_error(const char* message);

// The name is the file-name part of path without its extension, at most 8
// characters: C:\BIN\PROG.EXE gives PROG, ..\a.b.c gives a.b.
void set_program_name(const char* path);
const char* program_name();

// Takes the 1024-byte reserve block (none is no error); the program releases
// it when an allocation fails, before it reports "Out of memory!".
void take_reserve_block();
bool has_reserve_block();
void release_reserve_block();
