/* Moments of a run's file handling made visible, for whole-program tests.
 * Preloaded into engram, it wraps the calls that open files:
 *
 * - ENGRAM_SHIM_REPLACE="NAME:OTHER": right after NAME is first opened, the
 *   file OTHER is renamed over it, so that every later open of NAME finds
 *   another file (as when another run saves in the same directory).
 * - ENGRAM_SHIM_MODE_LOG=LOG: every file created whose name holds ".tmp",
 *   and every file created without a name (O_TMPFILE), has its permission
 *   bits, as they are the moment it exists, appended to LOG in octal, one
 *   line each.
 * - ENGRAM_SHIM_NO_TMPFILE=1: a file without a name cannot be created
 *   (EOPNOTSUPP), as on a file system that makes none.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int replaced;

static void after_open(const char* path, int descriptor, int flags) {
    if (descriptor < 0)
        return;
    const char* replace = getenv("ENGRAM_SHIM_REPLACE");
    if (replace && !replaced) {
        const char* colon = strchr(replace, ':');
        if (colon && strlen(path) == (size_t)(colon - replace) &&
            strncmp(path, replace, (size_t)(colon - replace)) == 0) {
            replaced = 1;
            rename(colon + 1, path);
        }
    }
    const char* log = getenv("ENGRAM_SHIM_MODE_LOG");
    const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (log && (((flags & O_CREAT) && strstr(path, ".tmp")) || unnamed)) {
        struct stat status;
        if (fstat(descriptor, &status) == 0) {
            FILE* (*real_fopen)(const char*, const char*) =
                (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
            FILE* file = real_fopen(log, "a");
            if (file) {
                fprintf(file, "%o\n", (unsigned)(status.st_mode & 07777));
                fclose(file);
            }
        }
    }
}

static mode_t mode_argument(int flags, va_list values) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(values, int) : 0;
}

static int refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE || !getenv("ENGRAM_SHIM_NO_TMPFILE"))
        return 0;
    errno = EOPNOTSUPP;
    return 1;
}

#define WRAP_OPEN(name)                                                                               \
    int name(const char* path, int flags, ...) {                                                      \
        va_list values;                                                                               \
        va_start(values, flags);                                                                      \
        const mode_t mode = mode_argument(flags, values);                                             \
        va_end(values);                                                                               \
        if (refused(flags))                                                                           \
            return -1;                                                                                \
        int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        const int descriptor = real(path, flags, mode);                                               \
        after_open(path, descriptor, flags);                                                          \
        return descriptor;                                                                            \
    }

#define WRAP_OPENAT(name)                                                 \
    int name(int directory, const char* path, int flags, ...) {           \
        va_list values;                                                   \
        va_start(values, flags);                                          \
        const mode_t mode = mode_argument(flags, values);                 \
        va_end(values);                                                   \
        if (refused(flags))                                               \
            return -1;                                                    \
        int (*real)(int, const char*, int, ...) =                         \
            (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        const int descriptor = real(directory, path, flags, mode);        \
        after_open(path, descriptor, flags);                              \
        return descriptor;                                                \
    }

#define WRAP_FOPEN(name)                                                         \
    FILE* name(const char* path, const char* how) {                              \
        FILE* (*real)(const char*, const char*) =                                \
            (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name);      \
        FILE* file = real(path, how);                                            \
        after_open(path, file ? fileno(file) : -1, how[0] == 'r' ? 0 : O_CREAT); \
        return file;                                                             \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
WRAP_FOPEN(fopen)
WRAP_FOPEN(fopen64)
