// Replacing a file whole: the new contents go to a temporary file beside the
// file replaced and take its place by one rename, so that a failed or
// interrupted save leaves the old file as it was and no temporary file.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdio>
#include <string>

struct Replacement {
    const char* name;       // the destination as named, for messages
    std::string target;     // the file replaced: the destination, or the file its links lead to
    std::string temporary;  // the new file beside the target; empty when writing the destination directly
    FILE* file;             // open for writing, or null once closed
    sigset_t saved_mask;    // the signal mask before the replacement was opened
};

// Opens the replacement of the file named. A symbolic link is followed to the
// file it leads to, which is replaced; a destination that is no regular file
// (a device, a FIFO) is opened and written directly. The new file gets the
// permissions a plain fopen would give: those of the file replaced, or
// 0666 under the umask for a new one. A destination that cannot be
// replaced (a directory, one not writable, a directory without write
// permission) ends the run with "Unable to create file \"%s\"".
//
// Until the replacement is committed or abandoned, SIGINT, SIGTERM, SIGHUP
// and SIGXFSZ are held back in the calling thread: one that arrives removes
// the temporary file, and then ends the process as it would have. Threads
// that write no replacement and run meanwhile must hold them back too.
Replacement open_replacement(const char* name);

// Appends length bytes. A failed write, or a signal held back, abandons the
// replacement; a run that a signal does not end then ends with
// "Unable to write file \"%s\"".
void write_replacement(Replacement& replacement, const char* bytes, size_t length);

// The same in two steps, for a writer beside other threads: append returns
// false on a failed write or a signal held back, and once the other threads
// are done, fail_replacement abandons the replacement and ends the run as
// write_replacement would have.
bool append_replacement(Replacement& replacement, const char* bytes, size_t length);
[[noreturn]] void fail_replacement(Replacement& replacement);

// Flushes, syncs and closes the new file and renames it over the target; any
// failure abandons the replacement and ends with "Unable to write file \"%s\"".
void commit_replacement(Replacement& replacement);

// Closes and removes the temporary file, leaving the target as it was, and
// gives the signals held back their usual effect.
void abandon_replacement(Replacement& replacement);
