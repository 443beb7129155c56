// Replacing a file whole through a temporary file and one rename.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fatal.h"

// The signals that would end the process half-way through a save.
constexpr int held_signal_numbers[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

static sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : held_signal_numbers)
        sigaddset(&set, number);
    return set;
}

// A held signal that arrived during the save; one the caller already held
// back before the save is left to the caller.
static bool signal_pending(const Replacement& replacement) {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int number : held_signal_numbers)
        if (sigismember(&pending, number) && !sigismember(&replacement.saved_mask, number))
            return true;
    return false;
}

// The directory part of path with its last slash, or "" for a bare name.
static std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links from name to the file they lead to, which may not
// exist yet. Sets found to whether it exists, and status to its status.
static std::string follow_links(const char* name, bool& found, struct stat& status) {
    std::string path = name;
    for (int depth = 0;; depth++) {
        if (lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT)
                fatal_error("Unable to create file \"%s\"", name);
            found = false;
            return path;
        }
        if (!S_ISLNK(status.st_mode)) {
            found = true;
            return path;
        }
        char link[4096];
        const ssize_t length = readlink(path.c_str(), link, sizeof link);
        if (depth == 40 || length <= 0 || static_cast<size_t>(length) == sizeof link)
            fatal_error("Unable to create file \"%s\"", name);
        std::string next(link, static_cast<size_t>(length));
        path = next[0] == '/' ? next : directory_of(path) + next;
    }
}

// A new file beside target, created exclusively under a name no live
// process uses; the mode goes through the umask as with fopen.
static int create_temporary(Replacement& replacement, mode_t mode) {
    const std::string base = replacement.target + ".tmp" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; attempt++) {
        replacement.temporary = base + std::to_string(attempt);
        int descriptor =
            open(replacement.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor < 0 && errno == EEXIST)
            continue;
        // With a standard stream closed the file would take its place and
        // receive what is written to that stream.
        if (descriptor >= 0 && descriptor <= STDERR_FILENO) {
            const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(descriptor);
            descriptor = moved;
            if (descriptor < 0)
                unlink(replacement.temporary.c_str());
        }
        return descriptor;
    }
    return -1;
}

Replacement open_replacement(const char* name) {
    Replacement replacement{name, {}, {}, nullptr, {}};
    bool found;
    struct stat status;
    replacement.target = follow_links(name, found, status);
    if (found && S_ISDIR(status.st_mode))
        fatal_error("Unable to create file \"%s\"", name);
    if (found && !S_ISREG(status.st_mode)) {
        replacement.file = fopen(name, "w");
        if (!replacement.file)
            fatal_error("Unable to create file \"%s\"", name);
        pthread_sigmask(SIG_SETMASK, nullptr, &replacement.saved_mask);
        return replacement;
    }
    // A file fopen could not open for writing is not replaced either.
    if (found && faccessat(AT_FDCWD, replacement.target.c_str(), W_OK, AT_EACCESS) != 0)
        fatal_error("Unable to create file \"%s\"", name);
    const sigset_t held = held_signals();
    pthread_sigmask(SIG_BLOCK, &held, &replacement.saved_mask);
    const int descriptor = create_temporary(replacement, 0666);
    if (descriptor < 0) {
        replacement.temporary.clear();
        abandon_replacement(replacement);
        fatal_error("Unable to create file \"%s\"", name);
    }
    // fopen keeps the mode of a file it truncates; the umask has already
    // applied to a new one.
    if (found && fchmod(descriptor, status.st_mode & 0777) != 0) {
        close(descriptor);
        abandon_replacement(replacement);
        fatal_error("Unable to create file \"%s\"", name);
    }
    replacement.file = fdopen(descriptor, "w");
    if (!replacement.file) {
        close(descriptor);
        abandon_replacement(replacement);
        fatal_error("Unable to create file \"%s\"", name);
    }
    return replacement;
}

void fail_replacement(Replacement& replacement) {
    abandon_replacement(replacement);
    fatal_error("Unable to write file \"%s\"", replacement.name);
}

bool append_replacement(Replacement& replacement, const char* bytes, size_t length) {
    return fwrite(bytes, 1, length, replacement.file) == length && !signal_pending(replacement);
}

void write_replacement(Replacement& replacement, const char* bytes, size_t length) {
    if (!append_replacement(replacement, bytes, length))
        fail_replacement(replacement);
}

void commit_replacement(Replacement& replacement) {
    FILE* file = replacement.file;
    replacement.file = nullptr;
    const bool direct = replacement.temporary.empty();
    bool written = fflush(file) == 0 && !ferror(file);
    if (written && !direct)
        written = fsync(fileno(file)) == 0;
    written = fclose(file) == 0 && written;
    if (!written || signal_pending(replacement))
        fail_replacement(replacement);
    if (direct)
        return;
    if (rename(replacement.temporary.c_str(), replacement.target.c_str()) != 0)
        fail_replacement(replacement);
    replacement.temporary.clear();
    // The rename itself reaches the disk with its directory.
    const std::string directory = directory_of(replacement.target);
    const int folder = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    pthread_sigmask(SIG_SETMASK, &replacement.saved_mask, nullptr);
}

void abandon_replacement(Replacement& replacement) {
    if (replacement.file)
        fclose(replacement.file);
    replacement.file = nullptr;
    if (!replacement.temporary.empty())
        unlink(replacement.temporary.c_str());
    replacement.temporary.clear();
    pthread_sigmask(SIG_SETMASK, &replacement.saved_mask, nullptr);
}
