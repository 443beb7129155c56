// Replacing a file whole through a temporary file and one rename, after the
// kernel has opened the destination as a plain open would.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fatal.h"

// The directory part of path with its last slash, or "" for a bare name.
static std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

static std::string base_of(const std::string& path) {
    return path.substr(directory_of(path).size());
}

static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor that is no standard stream: with one of them closed, a new
// file would take its place and receive what is written to that stream.
static int above_standard_streams(int descriptor) {
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

// The path of the regular file open as descriptor, where the kernel found
// it: the name itself when it is no link, else what /proc tells; checked to
// be the file open.
static bool resolved_path(const char* name, int descriptor, const struct stat& opened, std::string& path) {
    struct stat status;
    if (lstat(name, &status) == 0 && !S_ISLNK(status.st_mode)) {
        path = name;
    } else {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(descriptor);
        const ssize_t length = readlink(proc.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<size_t>(length) == sizeof link)
            return false;
        path.assign(link, static_cast<size_t>(length));
    }
    return lstat(path.c_str(), &status) == 0 && same_file(status, opened);
}

// The kernel's fs.protected_regular setting: 0 (the kernel's default, also
// where it cannot be read), 1 or 2.
static int protected_regular_setting() {
    const int descriptor = open("/proc/sys/fs/protected_regular", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    char text[16] = {};
    const ssize_t length = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    return length > 0 ? atoi(text) : 0;
}

// The rule fs.protected_regular sets for an open that may create the file, as
// fopen's does: in a sticky directory that everyone may write (at 2, also one
// its group may write), a regular file that belongs neither to the directory's
// owner nor to the caller is not opened, so that no file another user planted
// there takes what was meant for a file of one's own.
static bool protected_from_creating_open(const struct stat& folder, const struct stat& file) {
    if (!(folder.st_mode & S_ISVTX) || !S_ISREG(file.st_mode) || file.st_uid == folder.st_uid ||
        file.st_uid == geteuid())
        return false;
    const int setting = (folder.st_mode & (S_IWOTH | S_IWGRP)) ? protected_regular_setting() : 0;
    return (setting >= 1 && (folder.st_mode & S_IWOTH)) || (setting >= 2 && (folder.st_mode & S_IWGRP));
}

// The target's directory, open for syncing; one that can be searched but
// not read is reached by path alone, which serves the calls inside it.
static bool open_directory(Replacement& replacement) {
    const std::string folder = directory_of(replacement.target);
    const char* path = folder.empty() ? "." : folder.c_str();
    replacement.directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (replacement.directory < 0 && errno == EACCES) {
        replacement.directory = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        replacement.unreadable = replacement.directory >= 0;
    }
    return replacement.directory >= 0;
}

static std::string descriptor_path(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// A new file in the target's directory without a name, where the file system
// makes one (O_TMPFILE) and /proc can give it a name at the commit: a save
// ended by any signal, SIGKILL included, then leaves nothing behind. -1 where
// it cannot be had. The permissions are as for create_temporary.
static int create_unnamed(Replacement& replacement, mode_t mode, bool exact) {
    const int descriptor =
        above_standard_streams(openat(replacement.directory, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode));
    struct stat opened, named;
    if (descriptor >= 0 && (!exact || fchmod(descriptor, mode) == 0) && fstat(descriptor, &opened) == 0 &&
        stat(descriptor_path(descriptor).c_str(), &named) == 0 && same_file(opened, named)) {
        replacement.unnamed = true;
        return descriptor;
    }
    if (descriptor >= 0)
        close(descriptor);
    return -1;
}

// Gives the unnamed file, written whole and synced, a name beside the target
// that no live process uses, for the rename; false when none can be had.
static bool name_unnamed(Replacement& replacement, int descriptor) {
    const std::string base = base_of(replacement.target) + ".tmp" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = base + std::to_string(attempt);
        if (linkat(AT_FDCWD, descriptor_path(descriptor).c_str(), replacement.directory, name.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
            replacement.temporary = name;
            replacement.unnamed = false;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// A new file in the target's directory: unnamed where it can be, else
// created exclusively under a name no live process uses, with the given
// permissions (the umask may narrow them at creation; they are then set
// exactly, so they never exceed the final ones). It is open for reading too,
// so that it can be copied where the rename is refused.
static int create_temporary(Replacement& replacement, mode_t mode, bool exact) {
    const int unnamed = create_unnamed(replacement, mode, exact);
    if (unnamed >= 0)
        return unnamed;
    const std::string base = base_of(replacement.target) + ".tmp" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; attempt++) {
        replacement.temporary = base + std::to_string(attempt);
        const int descriptor = openat(replacement.directory, replacement.temporary.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor < 0 && errno == EEXIST)
            continue;
        if (descriptor < 0) {
            replacement.temporary.clear();
            return -1;  // errno says why
        }
        const int moved = above_standard_streams(descriptor);
        if (moved < 0 || (exact && fchmod(moved, mode) != 0)) {
            if (moved >= 0)
                close(moved);
            unlinkat(replacement.directory, replacement.temporary.c_str(), 0);
            replacement.temporary.clear();
            errno = EIO;
            return -1;
        }
        return moved;
    }
    replacement.temporary.clear();
    return -1;
}

[[noreturn]] static void fail_to_create(Replacement& replacement, int descriptor) {
    if (descriptor >= 0)
        close(descriptor);
    abandon_replacement(replacement);
    fatal_file_error(replacement.name, 0, "Unable to create file \"%s\"", replacement.name);
}

void open_replacement(Replacement& replacement, const char* name, ReplacementWatch watch) {
    replacement.name = name;
    replacement.watch = std::move(watch);
    replacement.target = name;
    // The kernel opens the destination first, as fopen would but without
    // truncating it: it follows links as it follows them for anyone, and
    // refuses what a plain open would refuse.
    int descriptor = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT) {
        struct stat status;
        if (lstat(name, &status) == 0 && S_ISLNK(status.st_mode)) {
            // A dangling link: the kernel creates the file it leads to, which
            // goes again if the save fails.
            descriptor = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
            if (descriptor < 0)
                fail_to_create(replacement, -1);
            replacement.created = true;
        }
    } else if (descriptor < 0) {
        fail_to_create(replacement, -1);
    }
    const bool found = descriptor >= 0;
    descriptor = above_standard_streams(descriptor);
    struct stat opened {};
    if (found && (descriptor < 0 || fstat(descriptor, &opened) != 0))
        fail_to_create(replacement, descriptor);
    if (found && !S_ISREG(opened.st_mode)) {
        // A device, a FIFO, a pipe: written directly.
        replacement.file = fdopen(descriptor, "w");
        if (!replacement.file)
            fail_to_create(replacement, descriptor);
        return;
    }
    if (found && !resolved_path(name, descriptor, opened, replacement.target))
        fail_to_create(replacement, descriptor);
    struct stat folder, there;
    if (!open_directory(replacement) || fstat(replacement.directory, &folder) != 0 ||
        (found && (fstatat(replacement.directory, base_of(replacement.target).c_str(), &there,
                           AT_SYMLINK_NOFOLLOW) != 0 ||
                   !same_file(there, opened))))
        fail_to_create(replacement, descriptor);
    // The file the kernel created through a dangling link is the caller's.
    if (found && !replacement.created && protected_from_creating_open(folder, opened))
        fail_to_create(replacement, descriptor);
    // fopen keeps the mode of a file it truncates and gives a new one 0666
    // under the umask.
    const bool keep_mode = found && !replacement.created;
    const int temporary = create_temporary(replacement, keep_mode ? opened.st_mode & 0777 : 0666, keep_mode);
    if (temporary < 0 && found && (errno == EACCES || errno == EPERM)) {
        // The directory takes no new file, but the file itself is writable:
        // written in place, as a plain open would.
        close(replacement.directory);
        replacement.directory = -1;
        replacement.created = false;
        if (ftruncate(descriptor, 0) != 0 || !(replacement.file = fdopen(descriptor, "w")))
            fail_to_create(replacement, descriptor);
        return;
    }
    if (temporary < 0)
        fail_to_create(replacement, descriptor);
    if (found)
        replacement.replaced = descriptor;
    replacement.reader = fcntl(temporary, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    replacement.file = fdopen(temporary, "w");
    if (replacement.reader < 0 || !replacement.file)
        fail_to_create(replacement, replacement.file ? -1 : temporary);
    replacement.writeback = temporary;
}

static bool interrupted(const Replacement& replacement) {
    return replacement.watch.interrupted && replacement.watch.interrupted();
}

bool append_replacement(Replacement& replacement, const char* bytes, size_t length) {
    if (fwrite(bytes, 1, length, replacement.file) != length)
        return false;
    replacement.appended += static_cast<long long>(length);
    return !interrupted(replacement);
}

void reserve_replacement(Replacement& replacement, long long bytes) {
    if (replacement.writeback >= 0 && bytes > 0)
        fallocate(replacement.writeback, FALLOC_FL_KEEP_SIZE, replacement.appended, bytes);
}

void start_writeback(Replacement& replacement, long long end) {
    if (replacement.writeback < 0 || end <= replacement.flushed)
        return;
    sync_file_range(replacement.writeback, replacement.flushed, end - replacement.flushed,
                    SYNC_FILE_RANGE_WRITE);
    replacement.flushed = end;
}

void fail_replacement(Replacement& replacement) {
    abandon_replacement(replacement);
    fatal_file_error(replacement.name, 0, "Unable to write file \"%s\"", replacement.name);
}

// A file nameless now: the watch closes it where it has a place for it.
static void hand_over(Replacement& replacement, int descriptor) {
    if (descriptor >= 0 && replacement.watch.replaced)
        replacement.watch.replaced(descriptor);
    else if (descriptor >= 0)
        close(descriptor);
}

// Copies the new file, whole and synced, into the target, truncated first as
// a plain open truncates it: a file cut short here shows itself as one. Once
// the old contents are gone, a signal waits for the copy to end.
static void write_in_place(Replacement& replacement) {
    if (interrupted(replacement))
        fail_replacement(replacement);
    const int target = replacement.replaced;
    bool written = ftruncate(target, 0) == 0;
    static constexpr long long piece = 1 << 16;
    char bytes[piece];
    for (long long at = 0; written && at < replacement.appended;) {
        const ssize_t length = pread(replacement.reader, bytes,
                                     static_cast<size_t>(std::min(piece, replacement.appended - at)), at);
        written = length > 0 && pwrite(target, bytes, static_cast<size_t>(length), at) == length;
        at += length;
    }
    written = written && fsync(target) == 0;
    if (!written)
        fail_replacement(replacement);
    unlinkat(replacement.directory, replacement.temporary.c_str(), 0);
    replacement.temporary.clear();
    replacement.created = false;
    close(replacement.directory);
    replacement.directory = -1;
    close(target);
    replacement.replaced = -1;
    // The copy beside, nameless now, is freed when it is closed.
    const int copy = replacement.reader;
    replacement.reader = -1;
    hand_over(replacement, copy);
}

void commit_replacement(Replacement& replacement) {
    if (replacement.watch.committing)
        replacement.watch.committing();
    FILE* file = replacement.file;
    replacement.file = nullptr;
    struct stat status;
    const int descriptor = fileno(file);
    bool written = fflush(file) == 0 && !ferror(file);
    // Files are synced; a pipe or a device is not.
    if (written && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode))
        written = fsync(descriptor) == 0;
    if (written && replacement.unnamed)
        written = name_unnamed(replacement, descriptor);
    written = fclose(file) == 0 && written;
    replacement.writeback = -1;
    if (!written || interrupted(replacement))
        fail_replacement(replacement);
    if (replacement.temporary.empty())
        return;
    const std::string base = base_of(replacement.target);
    if (renameat(replacement.directory, replacement.temporary.c_str(), replacement.directory, base.c_str()) !=
        0) {
        if ((errno == EBUSY || errno == EPERM || errno == EACCES) && replacement.replaced >= 0)
            write_in_place(replacement);
        else
            fail_replacement(replacement);
        return;
    }
    replacement.temporary.clear();
    replacement.created = false;
    // The rename itself reaches the disk with its directory, or, where the
    // directory cannot be read, with the whole file system.
    if (replacement.unreadable)
        syncfs(replacement.reader);
    else
        fsync(replacement.directory);
    close(replacement.directory);
    replacement.directory = -1;
    close(replacement.reader);
    replacement.reader = -1;
    // The old contents, nameless now, go when their last descriptor closes.
    const int replaced = replacement.replaced;
    replacement.replaced = -1;
    hand_over(replacement, replaced);
}

void abandon_replacement(Replacement& replacement) {
    if (replacement.file)
        fclose(replacement.file);
    replacement.file = nullptr;
    if (replacement.directory >= 0) {
        if (!replacement.temporary.empty())
            unlinkat(replacement.directory, replacement.temporary.c_str(), 0);
        // The file created through a dangling link, while it is still empty.
        struct stat status;
        const std::string base = base_of(replacement.target);
        if (replacement.created &&
            fstatat(replacement.directory, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_size == 0)
            unlinkat(replacement.directory, base.c_str(), 0);
        close(replacement.directory);
    }
    replacement.directory = -1;
    if (replacement.replaced >= 0)
        close(replacement.replaced);
    replacement.replaced = -1;
    if (replacement.reader >= 0)
        close(replacement.reader);
    replacement.reader = -1;
    replacement.writeback = -1;
    replacement.temporary.clear();
    replacement.unnamed = false;
    replacement.created = false;
    if (replacement.watch.abandoned)
        replacement.watch.abandoned();
}

Replacement::~Replacement() {
    if (file || directory >= 0 || replaced >= 0 || reader >= 0)
        abandon_replacement(*this);
}
